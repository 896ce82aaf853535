#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fileio/access/file_io.h"
#include "fileio/base/termination.h"
#include "fileio/folder/folder.h"
#include "fileio/log/error_log.h"

namespace log_platform {

// The log is a file of the working folder like any name the user gives,
// but its links are followed only where the user (or root) made them:
// another user's link in a folder both may write would send this user's
// entries into any file it names, and make one where it leads nowhere.
// Opened without blocking, so that a pipe in the log's place with nobody
// reading it ends the run (status 2) instead of holding it forever, and kept
// so: a pipe whose reader does not read (another user's, in a folder both
// may write) would hold the run at every entry, and a folder run's held
// termination signals with it. Regular files never wait either way.
std::FILE* open_for_appending(const char* name, bool* created, Cause* cause) {
  const int kFlags = O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  FileRef log;
  log.name = name;
  log.shown = name;
  *created = false;
  int fd = -1;
  // A link put at the name between the look and the open is looked at
  // again, as is a file made there meanwhile.
  const int kAttempts = 16;
  for (int attempt = 0; fd < 0 && attempt < kAttempts; ++attempt) {
    Folder held;
    FileRef final;
    if ((*cause = follow_links(log, LinkTrust::kUsersOwn, &held, &final)))
      return nullptr;
    int folder = folder_descriptor(final);
    fd = openat(folder, final.name.c_str(), kFlags | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
      // Made only where nothing is (O_EXCL follows no link), and known to be
      // made by this run.
      fd = openat(folder, final.name.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
      *created = fd >= 0;
    }
    *cause = fd < 0 ? Cause(errno) : Cause();
    if (fd < 0 && errno != ELOOP && errno != EEXIST && errno != EINTR)
      return nullptr;
  }
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "a");
  if (!file) {
    *cause = errno;
    close(fd);
  }
  return file;
}

// O_APPEND: the system puts every write at the end in one piece. A write
// cut short by a full disk or a size limit leaves a piece that the next
// run's entry would join on one line: it is taken back while nothing of
// another run follows it. A full pipe answers EAGAIN: the entry is missed,
// not waited for.
bool append_whole(std::FILE* file, const std::string& entry) {
  int fd = fileno(file);
  ssize_t written =
      retry_interrupted([&] { return write(fd, entry.data(), entry.size()); });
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

}  // namespace log_platform
