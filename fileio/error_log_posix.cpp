#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fileio/error_log.h"
#include "fileio/file_io.h"

namespace log_platform {

namespace {

const int kLogFlags = O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
// As many links in a row as the system itself follows.
const int kMaxLinks = 40;

// A link may lead the log elsewhere only where the running user made it (or
// root, whose links no other user can plant): another user's link in a
// folder both may write would send this user's entries into any file it
// names, and make one where it leads nowhere.
bool may_follow(const struct stat& link) {
  return link.st_uid == geteuid() || link.st_uid == 0;
}

// The target of the link at `name`, read from that very link once its owner
// is known: no link swapped in after the look is read instead. Answers 0,
// EAGAIN where the name no longer is a link, or why it may not be followed.
int read_followable_link(int folder, const char* name, std::string* target) {
#ifdef O_PATH
  FileDescriptor link(openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!link) return errno;
  struct stat st {};
  if (fstat(link.get(), &st) != 0) return errno;
  int from = link.get();
  const char* at = "";
#else
  struct stat st {};
  if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  int from = folder;
  const char* at = name;
#endif
  if (!S_ISLNK(st.st_mode)) return EAGAIN;
  if (!may_follow(st)) return kErrorForeignLink;
  std::string buffer(static_cast<std::size_t>(st.st_size) + 1, '\0');
  for (;;) {
    ssize_t length = readlinkat(from, at, &buffer[0], buffer.size());
    if (length < 0) return errno;
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      *target = buffer;
      return 0;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Opens `name` in `folder` for appending, made where nothing is, following
// only links that may be followed. A descriptor, or -1 with errno set.
int open_log_at(int folder, const std::string& name, int links_left,
                bool* created) {
  for (;;) {
    int fd = openat(folder, name.c_str(), kLogFlags | O_NOFOLLOW);
    if (fd >= 0 || (errno != ENOENT && errno != ELOOP && errno != EINTR))
      return fd;
    if (errno == EINTR) continue;
    if (errno == ENOENT) {
      // Made only where nothing is (O_EXCL follows no link), and known to be
      // made by this run.
      fd = openat(folder, name.c_str(), kLogFlags | O_CREAT | O_EXCL, 0666);
      if (fd >= 0) *created = true;
      if (fd >= 0 || (errno != EEXIST && errno != EINTR)) return fd;
      continue;
    }
    std::string target;
    int refusal = read_followable_link(folder, name.c_str(), &target);
    if (refusal == EAGAIN) continue;
    if (refusal == 0 && links_left == 0) refusal = ELOOP;
    if (refusal != 0) {
      errno = refusal;
      return -1;
    }
    // The folder part of the target is the system's to resolve, from the
    // link's own folder; its last name is looked at as this one was.
    std::size_t slash = target.find_last_of('/');
    std::string last =
        slash == std::string::npos ? target : target.substr(slash + 1);
    FileDescriptor next;
    if (slash != std::string::npos) {
      std::string part = slash == 0 ? "/" : target.substr(0, slash);
      next = FileDescriptor(
          openat(folder, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!next) return -1;
    }
    return open_log_at(next ? next.get() : folder, last, links_left - 1,
                       created);
  }
}

}  // namespace

// Opened without blocking, so that a pipe in the log's place with nobody
// reading it ends the run (status 2) instead of holding it forever.
std::FILE* open_for_appending(const char* name, bool* created) {
  *created = false;
  int fd = open_log_at(AT_FDCWD, name, kMaxLinks, created);
  if (fd < 0) return nullptr;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
  std::FILE* file = fdopen(fd, "a");
  if (!file) close(fd);
  return file;
}

// O_APPEND: the system puts every write at the end in one piece. A write
// cut short by a full disk or a size limit leaves a piece that the next
// run's entry would join on one line: it is taken back while nothing of
// another run follows it.
bool append_whole(std::FILE* file, const std::string& entry) {
  int fd = fileno(file);
  ssize_t written;
  do {
    written = write(fd, entry.data(), entry.size());
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(entry.size())) return true;
  if (written > 0) {
    off_t end = lseek(fd, 0, SEEK_CUR);
    struct stat st {};
    if (end >= written && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size == end)
      (void)ftruncate(fd, end - written);
  }
  return false;
}

bool standard_error_is_terminal() { return isatty(STDERR_FILENO) == 1; }

bool identify(std::FILE* file, FileId* id) {
  struct stat st {};
  if (fstat(fileno(file), &st) != 0) return false;
  id->device = static_cast<std::uint64_t>(st.st_dev);
  id->inode = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

}  // namespace log_platform
