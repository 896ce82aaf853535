#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fileio/file_io.h"

namespace {

bool fail(ReportStream& report) {
  close_report(report);
  return false;
}

int open_path(const std::string& path, int flags) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// Directories and everything else that is not a plain file.
int not_regular_error(const FileStamp& stamp) {
  return stamp.is_directory ? EISDIR : EINVAL;
}

}  // namespace

void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool FileDescriptor::close(int* error) {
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
  stamp->device = static_cast<std::uint64_t>(st.st_dev);
  stamp->inode = static_cast<std::uint64_t>(st.st_ino);
  stamp->links = static_cast<std::uint64_t>(st.st_nlink);
  stamp->size = static_cast<std::int64_t>(st.st_size);
  stamp->modified_ns = nanoseconds(st.st_mtim);
  stamp->changed_ns = nanoseconds(st.st_ctim);
  stamp->is_regular = S_ISREG(st.st_mode);
  stamp->is_directory = S_ISDIR(st.st_mode);
  return true;
}

bool identity_of(const std::string& path, FileStamp* stamp) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  stamp->device = static_cast<std::uint64_t>(st.st_dev);
  stamp->inode = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

std::filesystem::path native_path(const std::string& path) {
  return std::filesystem::path(path);
}

std::size_t page_size() {
  long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

bool file_platform::open_regular_input(const std::string& path,
                                       ReportStream& report, InputFile* input) {
  // Looked at before it is opened, since opening a device can itself do
  // something (a tape rewinds); what was opened is checked again below.
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    report_system_error(report, "unable to read file", path,
                        S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return fail(report);
  }
  // Without blocking: a pipe put in the file's place meanwhile would wait
  // for a writer forever.
  int fd = open_path(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    report_system_error(report, "unable to open file for reading", path, errno);
    return fail(report);
  }
  input->fd = FileDescriptor(fd);
  int error = 0;
  if (!stamp_of(fd, &input->stamp, &error)) {
    input->fd.reset();
    report_system_error(report, "file", path, error);
    return fail(report);
  }
  if (!input->stamp.is_regular) {
    input->fd.reset();
    report_system_error(report, "unable to read file", path,
                        not_regular_error(input->stamp));
    return fail(report);
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = errno;
    input->fd.reset();
    report_system_error(report, "unable to open file for reading", path, error);
    return fail(report);
  }
  return true;
}

std::int64_t read_at(int fd, unsigned char* data, std::size_t length,
                     std::int64_t offset, int* error) {
  ssize_t got;
  do {
    got = pread(fd, data, length, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) *error = errno;
  return got;
}

std::int64_t file_platform::write_some(int fd, const unsigned char* data,
                                       std::size_t length, int* error) {
  ssize_t written;
  do {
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
  off_t position = lseek(fd, 0, SEEK_CUR);
  if (position < 0) *error = errno;
  return position;
}

int file_platform::open_for_writing(const std::string& path, int* error) {
  int fd = open_path(path, O_WRONLY | O_CREAT);
  if (fd < 0) *error = errno;
  return fd;
}
