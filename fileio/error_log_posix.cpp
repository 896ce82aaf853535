#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fileio/error_log.h"

namespace log_platform {

// Opened without blocking, so that a pipe in the log's place with nobody
// reading it ends the run (status 2) instead of holding it forever.
std::FILE* open_for_appending(const char* name, bool* created) {
  const int kFlags = O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd;
  do {
    fd = open(name, kFlags);
  } while (fd < 0 && errno == EINTR);
  // Made only where nothing is, and known to be made by this run.
  *created = false;
  if (fd < 0 && errno == ENOENT) {
    do {
      fd = open(name, kFlags | O_CREAT, 0666);
    } while (fd < 0 && errno == EINTR);
    *created = fd >= 0;
  }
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
