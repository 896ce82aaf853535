#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "fileio/folder_walk.h"

namespace {

bool is_dot_or_dot_dot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

int open_folder_at(int from, const char* name, int flags) {
  int fd;
  do {
    fd = openat(from, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISDIR(mode)) return EntryKind::kFolder;
  if (S_ISLNK(mode)) return EntryKind::kLink;
  return EntryKind::kOther;
}

// A link is left alone either way; only whether it leads to a folder is
// asked, and no file is opened through it.
EntryKind kind_of_link(int folder, const char* name) {
  struct stat st {};
  return fstatat(folder, name, &st, 0) == 0 && S_ISDIR(st.st_mode)
             ? EntryKind::kLinkToFolder
             : EntryKind::kLink;
}

}  // namespace

Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

bool Folder::is_open() const { return fd_ >= 0; }

int open_root_folder(const std::string& path, Folder* folder) {
  int fd = open_folder_at(AT_FDCWD, path.c_str(), 0);
  if (fd < 0) return errno;
  *folder = Folder();
  folder->fd_ = fd;
  return 0;
}

int open_child_folder(const Folder& parent, const std::string& name,
                      Folder* child) {
  int fd = open_folder_at(parent.fd(), name.c_str(), O_NOFOLLOW);
  if (fd < 0) {
    int error = errno;
    // O_NOFOLLOW answers a link with ELOOP, and O_DIRECTORY with ENOTDIR
    // where the system looks at the kind first.
    if (error == ELOOP || error == ENOTDIR) {
      struct stat st {};
      if (fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        return kErrorSymbolicLink;
    }
    return error;
  }
  *child = Folder();
  child->fd_ = fd;
  return 0;
}

FileRef file_in(const Folder& folder, const std::string& name,
                const std::string& shown) {
  FileRef file;
  file.shown = shown;
  file.name = name;
  file.folder = folder.fd();
  file.in_tree = true;
  return file;
}

EntryKind kind_of(const Folder& folder, const std::string& name, int* error) {
  struct stat st {};
  *error = 0;
  if (fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) *error = errno;
    return EntryKind::kMissing;
  }
  return kind_of_mode(st.st_mode);
}

int list_entries(const Folder& folder, std::vector<FolderEntry>* entries) {
  // Listed through a descriptor of its own: the held one stays where it is
  // for the opens relative to it.
  int fd = open_folder_at(folder.fd(), ".", 0);
  if (fd < 0) return errno;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int error = errno;
    ::close(fd);
    return error;
  }
  struct stat own {};
  bool device_known = fstat(fd, &own) == 0;
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* found = readdir(dir);
    if (!found) {
      error = errno;
      break;
    }
    if (is_dot_or_dot_dot(found->d_name)) continue;
    FolderEntry entry;
    entry.name = found->d_name;
    switch (found->d_type) {
      case DT_REG:
        entry.kind = EntryKind::kFile;
        break;
      case DT_DIR:
        entry.kind = EntryKind::kFolder;
        break;
      case DT_LNK:
        entry.kind = EntryKind::kLink;
        break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (fstatat(folder.fd(), found->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
          continue;  // gone meanwhile
        entry.kind = kind_of_mode(st.st_mode);
        break;
      }
      default:
        entry.kind = EntryKind::kOther;
    }
    if (entry.kind == EntryKind::kLink)
      entry.kind = kind_of_link(folder.fd(), found->d_name);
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
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}
