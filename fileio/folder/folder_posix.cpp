#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fileio/base/system.h"
#include "fileio/folder/folder.h"

namespace {

int open_folder_at(int from, const char* name, int flags) {
  return retry_interrupted([&] {
    return openat(from, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  });
}

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISDIR(mode)) return EntryKind::kFolder;
  if (S_ISLNK(mode)) return EntryKind::kLink;
  return EntryKind::kOther;
}

// What a listed entry is, as the listing says or, where it does not, as a
// look at it does; false where it is gone meanwhile. A link is left alone
// either way; only whether it leads to a folder is asked, and no file is
// opened through it.
bool kind_of_entry(int folder, const dirent& found, EntryKind* kind) {
  struct stat st {};
  st.st_mode = DTTOIF(found.d_type);
  if (found.d_type == DT_UNKNOWN &&
      fstatat(folder, found.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  *kind = kind_of_mode(st.st_mode);
  if (*kind == EntryKind::kLink && fstatat(folder, found.d_name, &st, 0) == 0 &&
      S_ISDIR(st.st_mode))
    *kind = EntryKind::kLinkToFolder;
  return true;
}

}  // namespace

int folder_descriptor(const FileRef& file) {
  return file.folder == kWorkingFolder ? AT_FDCWD : file.folder;
}

Cause look_at(const FileRef& file, FileStamp* stamp) {
  struct stat st {};
  if (fstatat(folder_descriptor(file), file.name.c_str(), &st,
              file.rule == NameRule::kAnyFile ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    return errno;
  *stamp = stamp_from(st);
  if (S_ISLNK(st.st_mode)) return Reason::kSymbolicLink;
  return Cause();
}

Folder::Folder(Folder&& other) noexcept = default;
Folder& Folder::operator=(Folder&& other) noexcept = default;
Folder::~Folder() = default;
bool Folder::is_open() const { return static_cast<bool>(fd_); }

Cause open_root_folder(const std::string& path, Folder* folder) {
  int fd = open_folder_at(AT_FDCWD, path.c_str(), 0);
  if (fd < 0) return errno;
  *folder = Folder(fd);
  return Cause();
}

Cause open_child_folder(const Folder& parent, const std::string& name,
                        Folder* child) {
  int fd = open_folder_at(parent.fd(), name.c_str(), O_NOFOLLOW);
  if (fd < 0) {
    int error = errno;
    Cause look;
    // O_NOFOLLOW answers a link with ELOOP, and O_DIRECTORY with ENOTDIR
    // where the system looks at the kind first.
    if ((error == ELOOP || error == ENOTDIR) &&
        kind_of(parent, name, &look) == EntryKind::kLink)
      return Reason::kSymbolicLink;
    return error;
  }
  *child = Folder(fd);
  return Cause();
}

FileRef file_in(const Folder& folder, const std::string& name,
                const std::string& shown) {
  FileRef file;
  file.shown = shown;
  file.name = name;
  file.folder = folder.fd();
  file.rule = NameRule::kPlainFileOnly;
  return file;
}

namespace {

// A path as the folder it names a file in and that file's last name. A
// path that ends in a separator keeps it on its last name, so that the
// system still asks that name to be a folder.
void split_path(const std::string& path, std::string* folder,
                std::string* name) {
  std::size_t end = path.find_last_not_of('/');
  std::size_t slash =
      end == std::string::npos ? std::string::npos : path.rfind('/', end);
  if (end == std::string::npos || slash == std::string::npos) {
    *folder = ".";
    *name = path;
    return;
  }
  *name = path.substr(slash + 1);
  std::size_t folder_end = path.find_last_not_of('/', slash);
  *folder =
      folder_end == std::string::npos ? "/" : path.substr(0, folder_end + 1);
}

// A folder of a name the user gave: read access lets it be flushed and its
// flags be read, but a folder the user may enter and not list still holds
// names to reach.
int open_given_folder(int from, const std::string& path) {
  int fd = open_folder_at(from, path.c_str(), 0);
#ifdef O_PATH
  if (fd < 0 && errno == EACCES)
    fd = openat(from, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
  return fd;
}

// Whether a link may be followed, by who made it: another user's link in a
// folder both may write could send the run anywhere.
bool may_follow(const struct stat& link, LinkTrust trust) {
  return trust == LinkTrust::kAny || link.st_uid == geteuid() ||
         link.st_uid == 0;
}

// The target of the link at `name`, read from that very link once its
// owner is known, so that no link swapped in after the look is read
// instead. EAGAIN where the name is no longer a link.
Cause read_link(int folder, const std::string& name, LinkTrust trust,
                std::string* target) {
#ifdef O_PATH
  FileDescriptor link(
      openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!link) return errno;
  struct stat st {};
  if (fstat(link.get(), &st) != 0) return errno;
  int from = link.get();
  const char* at = "";
#else
  struct stat st {};
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno;
  int from = folder;
  const char* at = name.c_str();
#endif
  if (!S_ISLNK(st.st_mode)) return EAGAIN;
  if (!may_follow(st, trust)) return Reason::kForeignLink;
  std::string buffer(static_cast<std::size_t>(st.st_size) + 1, '\0');
  for (;;) {
    ssize_t length = readlinkat(from, at, &buffer[0], buffer.size());
    if (length < 0) return errno;
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      *target = buffer;
      return Cause();
    }
    buffer.resize(buffer.size() * 2);
  }
}

// As many links in a row as the system itself follows.
const int kMaxLinks = 40;

// Folders opened only to reach the names in them.
#ifdef O_PATH
const int kReachOnly = O_PATH;
#else
const int kReachOnly = O_RDONLY;
#endif

// Opens the folder part of a link's target from the link's folder. A link
// the user gave leads where the system resolves it; the log's are resolved
// a name at a time, so that a link anywhere on the way (to a folder too) is
// followed only as `trust` allows. `links` counts the links followed.
Cause open_link_folder(int from, const std::string& path, LinkTrust trust,
                       int* links, FileDescriptor* fd) {
  if (trust == LinkTrust::kAny) {
    *fd = FileDescriptor(open_given_folder(from, path));
    return *fd ? Cause() : Cause(errno);
  }
  FileDescriptor current(openat(from, path[0] == '/' ? "/" : ".",
                                kReachOnly | O_DIRECTORY | O_CLOEXEC));
  if (!current) return errno;
  for (std::size_t start = 0; start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    FileDescriptor next(
        openat(current.get(), name.c_str(),
               kReachOnly | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next && errno != ENOTDIR) return errno;
    if (!next) {
      // A link (O_NOFOLLOW opened it as itself and O_DIRECTORY refused it),
      // or a file where a folder is wanted.
      std::string target;
      Cause cause = read_link(current.get(), name, trust, &target);
      if (cause == Cause(EAGAIN)) return ENOTDIR;
      if (cause) return cause;
      if (++*links > kMaxLinks) return ELOOP;
      if ((cause =
               open_link_folder(current.get(), target, trust, links, &next)))
        return cause;
    }
    current = std::move(next);
  }
  *fd = std::move(current);
  return Cause();
}

}  // namespace

FileRef GivenFolders::file_in_held_folder(const std::string& path) {
  FileRef file;
  file.shown = path;
  std::string folder;
  split_path(path, &folder, &file.name);
  for (const auto& given : folders_)
    if (given.first == folder) {
      file.folder = given.second.fd();
      return file;
    }
  int fd = open_given_folder(AT_FDCWD, folder);
  if (fd < 0) {
    file.folder_error = errno;
    return file;
  }
  folders_.emplace_back(folder, Folder(fd));
  file.folder = fd;
  return file;
}

Cause follow_links(const FileRef& file, LinkTrust trust, Folder* held,
                   FileRef* final) {
  *final = file;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (fstatat(folder_descriptor(*final), final->name.c_str(), &st,
                AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? Cause() : Cause(errno);
    if (!S_ISLNK(st.st_mode)) return Cause();
    if (links == kMaxLinks) return ELOOP;
    int folder = folder_descriptor(*final);
    std::string target;
    Cause cause = read_link(folder, final->name, trust, &target);
    if (cause == Cause(EAGAIN)) {
      --links;  // no longer a link: looked at again
      continue;
    }
    if (cause) return cause;
    // Named in messages as the user would reach it from the link's folder.
    std::size_t slash = final->shown.find_last_of('/');
    final->shown = target[0] == '/' || slash == std::string::npos
                       ? target
                       : final->shown.substr(0, slash + 1) + target;
    std::string next_folder;
    split_path(target, &next_folder, &final->name);
    if (next_folder != ".") {
      FileDescriptor fd;
      int folder_links = links;
      if (Cause cause =
              open_link_folder(folder, next_folder, trust, &folder_links, &fd))
        return cause;
      final->folder = fd.get();
      *held = Folder(fd.release());
    }
  }
}

EntryKind kind_of(const Folder& folder, const std::string& name, Cause* cause) {
  struct stat st {};
  *cause = Cause();
  if (fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) *cause = errno;
    return EntryKind::kMissing;
  }
  return kind_of_mode(st.st_mode);
}

Cause list_entries(const Folder& folder, std::vector<FolderEntry>* entries) {
  // Listed through a descriptor of its own: the held one stays where it is
  // for the opens relative to it.
  FileDescriptor fd(open_folder_at(folder.fd(), ".", 0));
  if (!fd) return errno;
  DIR* dir = fdopendir(fd.get());
  if (!dir) return errno;
  struct stat own {};
  bool device_known = fstat(fd.get(), &own) == 0;
  fd.release();  // closedir closes it
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* found = readdir(dir);
    if (!found) {
      error = errno;
      break;
    }
    FolderEntry entry;
    entry.name = found->d_name;
    if (entry.name == "." || entry.name == "..") continue;
    if (!kind_of_entry(folder.fd(), *found, &entry.kind)) continue;  // gone
    // The number a folder's listing gives is the file's own, but for a
    // folder another file system is mounted on, which no run file is.
    entry.id_known = device_known;
    entry.id = FileId{static_cast<std::uint64_t>(own.st_dev),
                      static_cast<std::uint64_t>(found->d_ino)};
    entries->push_back(std::move(entry));
  }
  (void)closedir(dir);
  return error;
}

bool is_folder(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  // A look that failed is asked again by opening it as a folder, which
  // only a folder allows; anything else is the single form's to report as
  // it opens the file.
  return static_cast<bool>(FileDescriptor(
      open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK)));
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}
