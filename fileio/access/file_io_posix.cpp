#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fileio/access/file_io.h"

namespace {

bool follows_links(const FileRef& file) {
  return file.rule == NameRule::kAnyFile;
}

}  // namespace

int file_platform::open_file(const FileRef& file, bool writing, Cause* cause) {
  // Inputs never wait for a pipe's writer. An output the user named may be
  // a pipe, whose reader it waits for like any program; a folder run's
  // never waits, and is refused as what it is.
  int flags = writing ? O_WRONLY | O_CREAT : O_RDONLY | O_NONBLOCK;
  if (writing && file.listed == Listed::kNothing) flags |= O_EXCL;
  if (!follows_links(file)) flags |= O_NOFOLLOW | O_NONBLOCK;
  int fd = retry_interrupted([&] {
    return openat(folder_descriptor(file), file.name.c_str(),
                  flags | O_CLOEXEC | O_NOCTTY, 0666);
  });
  if (fd >= 0) return fd;
  *cause = errno;
  // O_NOFOLLOW answers a link with ELOOP, O_NONBLOCK a pipe without a
  // reader with ENXIO: what is there tells which.
  if (!follows_links(file) && (errno == ELOOP || errno == ENXIO)) {
    FileStamp stamp;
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
  ssize_t got = retry_interrupted(
      [&] { return pread(fd, data, length, static_cast<off_t>(offset)); });
  if (got < 0) *error = errno;
  return got;
}

std::int64_t file_platform::write_some(int fd, const unsigned char* data,
                                       std::size_t length, int* error) {
  ssize_t written = retry_interrupted([&] { return write(fd, data, length); });
  if (written < 0) *error = errno;
  return written;
}

bool cut_file(int fd, std::int64_t length, int* error) {
  int result = retry_interrupted(
      [&] { return ftruncate(fd, static_cast<off_t>(length)); });
  if (result != 0) *error = errno;
  return result == 0;
}

std::int64_t file_position(int fd, int* error) {
  off_t position = lseek(fd, 0, SEEK_CUR);
  if (position < 0) *error = errno;
  return position;
}
