/*
 * The POSIX half of the file calls: each name is resolved inside a folder descriptor the run holds
 * (or the working directory) through fstatat and openat, with links refused by flag where the
 * name's rule forbids them. stat results become a FileStamp in one place, so look_at and stamp_of
 * compare alike. The system calls are retried on EINTR and report errno through *error. open_file
 * falls back on look_at to turn the bare ELOOP or ENXIO of a refused open into the tool's own
 * reasons.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fileio/file_io.h"

namespace {

// kWorkingFolder becomes AT_FDCWD, so the name resolves against the working directory; any other
// value is a descriptor of a folder the run holds open.
int folder_of(const FileRef& file) {
  return file.folder == kWorkingFolder ? AT_FDCWD : file.folder;
}

bool follows_links(const FileRef& file) {
  return file.rule == NameRule::kAnyFile;
}

// Seconds are widened to 64 bits before the multiply, so it cannot overflow a 32-bit time_t: 2 s
// and 5 ns give 2000000005.
std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

void fill_stamp(const struct stat& st, FileStamp* stamp) {
  stamp->device = static_cast<std::uint64_t>(st.st_dev);
  stamp->inode = static_cast<std::uint64_t>(st.st_ino);
  stamp->links = static_cast<std::uint64_t>(st.st_nlink);
  stamp->size = static_cast<std::int64_t>(st.st_size);
  stamp->modified_ns = nanoseconds(st.st_mtim);
  stamp->changed_ns = nanoseconds(st.st_ctim);
  stamp->is_regular = S_ISREG(st.st_mode);
  stamp->is_directory = S_ISDIR(st.st_mode);
}

}  // namespace

void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool FileDescriptor::close(int* error) {
  // release comes first, so the object no longer holds the number even when the close fails; the
  // close is not retried, since the descriptor may already be gone.
  if (::close(release()) == 0) return true;
  *error = errno;
  return false;
}

bool stamp_of(int fd, FileStamp* stamp, int* error) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *error = errno;
    return false;
  }
  fill_stamp(st, stamp);
  return true;
}

std::filesystem::path native_path(const std::string& path) {
  return std::filesystem::path(path);
}

std::size_t page_size() {
  long size = sysconf(_SC_PAGESIZE);
  // sysconf answers -1 when the size is unknown, and 4096 then stands in.
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

Cause file_platform::look_at(const FileRef& file, FileStamp* stamp) {
  struct stat st {};
  // With AT_SYMLINK_NOFOLLOW a link is looked at as itself: its stamp is still filled before the
  // link is reported.
  if (fstatat(folder_of(file), file.name.c_str(), &st,
              follows_links(file) ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    return errno;
  fill_stamp(st, stamp);
  if (S_ISLNK(st.st_mode)) return Reason::kSymbolicLink;
  return Cause();
}

int file_platform::open_file(const FileRef& file, bool writing, Cause* cause) {
  // Inputs never wait for a pipe's writer. An output the user named may be
  // a pipe, whose reader it waits for like any program; a folder run's
  // never waits, and is refused as what it is.
  int flags = writing ? O_WRONLY | O_CREAT : O_RDONLY | O_NONBLOCK;
  // O_EXCL makes the open fail with EEXIST if anything came to the name after the listing.
  if (writing && file.listed == Listed::kNothing) flags |= O_EXCL;
  // For an output under kPlainFileOnly, O_NONBLOCK makes a pipe with no reader fail with ENXIO
  // instead of blocking.
  if (!follows_links(file)) flags |= O_NOFOLLOW | O_NONBLOCK;
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor out of child processes, and O_NOCTTY keeps a terminal from
    // becoming the controlling one; 0666 is still narrowed by the umask.
    fd = openat(folder_of(file), file.name.c_str(),
                flags | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  *cause = errno;
  // O_NOFOLLOW answers a link with ELOOP, O_NONBLOCK a pipe without a
  // reader with ENXIO: what is there tells which.
  if (!follows_links(file) && (errno == ELOOP || errno == ENXIO)) {
    FileStamp stamp;
    // A look that fails itself leaves the open's errno as the cause.
    Cause looked = look_at(file, &stamp);
    if (looked == Cause(Reason::kSymbolicLink))
      *cause = looked;
    else if (!looked && !stamp.is_regular)
      *cause = Reason::kNotRegularFile;
  }
  return -1;
}

std::int64_t read_at(int fd, unsigned char* data, std::size_t length,
                     std::int64_t offset, int* error) {
  ssize_t got;
  do {
    // pread leaves the file position alone and may return fewer bytes than asked; the caller
    // loops.
    got = pread(fd, data, length, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) *error = errno;
  return got;
}

std::int64_t file_platform::write_some(int fd, const unsigned char* data,
                                       std::size_t length, int* error) {
  ssize_t written;
  do {
    // write may be partial; write_all repeats until every byte is out.
    written = write(fd, data, length);
  } while (written < 0 && errno == EINTR);
  if (written < 0) *error = errno;
  return written;
}

bool cut_file(int fd, std::int64_t length, int* error) {
  int result;
  do {
    result = ftruncate(fd, static_cast<off_t>(length));
  } while (result != 0 && errno == EINTR);
  if (result != 0) *error = errno;
  return result == 0;
}

std::int64_t file_position(int fd, int* error) {
  // lseek with offset 0 from SEEK_CUR moves nothing and answers the position.
  off_t position = lseek(fd, 0, SEEK_CUR);
  if (position < 0) *error = errno;
  return position;
}
