#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fileio/file_io.h"

namespace {

int folder_of(const FileRef& file) {
  return file.folder == kWorkingFolder ? AT_FDCWD : file.folder;
}

int open_ref(const FileRef& file, int flags) {
  if (file.in_tree) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = openat(folder_of(file), file.name.c_str(),
                flags | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A folder run looks at a name before opening it: a link is never
// followed, and a pipe or a device is never opened (a tape rewinds, a pipe
// waits for its other end). Answers 0 where the name may be opened.
int tree_name_refusal(const FileRef& file) {
  struct stat st {};
  if (fstatat(file.folder, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? 0 : errno;
  if (S_ISLNK(st.st_mode)) return kErrorSymbolicLink;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return kErrorNotRegularFile;
  return 0;
}

// What an open that failed met at a name of a folder run.
int tree_open_error(const FileRef& file, int error) {
  if (error != ELOOP && error != ENXIO) return error;
  int refusal = tree_name_refusal(file);
  return refusal != 0 ? refusal : error;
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

bool identity_of(const FileRef& file, FileId* id) {
  if (file.unreachable != 0) return false;
  struct stat st {};
  if (fstatat(folder_of(file), file.name.c_str(), &st,
              file.in_tree ? AT_SYMLINK_NOFOLLOW : 0) != 0)
    return false;
  id->device = static_cast<std::uint64_t>(st.st_dev);
  id->inode = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

std::filesystem::path native_path(const std::string& path) {
  return std::filesystem::path(path);
}

std::size_t page_size() {
  long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

Outcome file_platform::open_regular_input(const FileRef& file,
                                          InputFile* input) {
  if (file.unreachable != 0)
    return failure("unable to open file for reading", file.shown,
                   file.unreachable);
  if (file.in_tree) {
    // Looked at first, as a name the user gave is: a device is never
    // opened (a tape rewinds), a link never followed. What was opened is
    // checked again below, should the name have changed since.
    if (int refusal = tree_name_refusal(file))
      return failure(refusal == kErrorSymbolicLink
                         ? "unable to open file for reading"
                         : "unable to read file",
                     file.shown, refusal);
    int fd = open_ref(file, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
      return failure("unable to open file for reading", file.shown,
                     tree_open_error(file, errno));
    input->fd = FileDescriptor(fd);
  } else {
    // Looked at before it is opened, since opening a device can itself do
    // something (a tape rewinds); what was opened is checked again below.
    struct stat st {};
    if (stat(file.name.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return failure("unable to read file", file.shown,
                     S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    // Without blocking: a pipe put in the file's place meanwhile would wait
    // for a writer forever.
    int fd = open_ref(file, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
      return failure("unable to open file for reading", file.shown, errno);
    input->fd = FileDescriptor(fd);
  }
  int error = 0;
  if (!stamp_of(input->fd.get(), &input->stamp, &error)) {
    input->fd.reset();
    return failure("file", file.shown, error);
  }
  if (!input->stamp.is_regular) {
    input->fd.reset();
    return failure("unable to read file", file.shown,
                   file.in_tree && !input->stamp.is_directory
                       ? kErrorNotRegularFile
                       : not_regular_error(input->stamp));
  }
  // Reads of a regular file never wait, whatever the flag says; only a file
  // named by the user keeps to the letter of a plain open.
  if (!file.in_tree) {
    int flags = fcntl(input->fd.get(), F_GETFL);
    if (flags < 0 ||
        fcntl(input->fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      error = errno;
      input->fd.reset();
      return failure("unable to open file for reading", file.shown, error);
    }
  }
  return std::nullopt;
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

int file_platform::open_for_writing(const FileRef& file, int* error) {
  if (file.in_tree) {
    // Looked at first, never through a link, and never waiting for a
    // pipe's reader; what was opened is checked to be a regular file before
    // anything is written.
    if (int refusal = tree_name_refusal(file)) {
      *error = refusal;
      return -1;
    }
    int fd = open_ref(file, O_WRONLY | O_CREAT | O_NONBLOCK);
    if (fd < 0) *error = tree_open_error(file, errno);
    return fd;
  }
  int fd = open_ref(file, O_WRONLY | O_CREAT);
  if (fd < 0) *error = errno;
  return fd;
}
