#include "fileio/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include "fileio/text.h"
#else
#include <unistd.h>
#endif

namespace {

bool fail(ReportStream& report) {
  close_report(report);
  return false;
}

#ifdef _WIN32
int close_fd(int fd) { return _close(fd); }

// Windows reaches every file through its wide name; stat is _wstat64.
int stat_path(const std::string& path, bool* is_dir, bool* is_regular) {
  struct _stat64 st;
  if (_wstat64(native_path(path).c_str(), &st) != 0) return -1;
  *is_dir = (st.st_mode & _S_IFMT) == _S_IFDIR;
  *is_regular = (st.st_mode & _S_IFMT) == _S_IFREG;
  return 0;
}

// Opened with every sharing mode, delete too: a container still open for
// reading must not stop its own replacement by a rename.
int open_path(const std::string& path, int flags) {
  bool writing = (flags & _O_WRONLY) != 0;
  HANDLE handle = CreateFileW(
      native_path(path).c_str(), writing ? GENERIC_WRITE : GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      writing ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = errno_from_windows(GetLastError());
    return -1;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                           _O_BINARY | (writing ? _O_WRONLY : _O_RDONLY));
  if (fd < 0) {
    CloseHandle(handle);
    errno = EMFILE;
  }
  return fd;
}

std::int64_t file_size(int fd) {
  struct _stat64 st;
  return _fstat64(fd, &st) == 0 ? st.st_size : -1;
}
#else
int close_fd(int fd) { return ::close(fd); }

int stat_path(const std::string& path, bool* is_dir, bool* is_regular) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  *is_dir = S_ISDIR(st.st_mode);
  *is_regular = S_ISREG(st.st_mode);
  return 0;
}

int open_path(const std::string& path, int flags) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::int64_t file_size(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}
#endif

}  // namespace

#ifdef _WIN32
int errno_from_windows(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}
#endif

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() { return std::exchange(fd_, -1); }

void FileDescriptor::reset() {
  if (fd_ >= 0) close_fd(fd_);
  fd_ = -1;
}

bool FileDescriptor::close(int* error) {
  if (close_fd(release()) == 0) return true;
  *error = errno;
  return false;
}

std::filesystem::path native_path(const std::string& path) {
#ifdef _WIN32
  std::wstring wide = wide_from_utf8(path);
  // Device and long forms are already what the system takes.
  if (wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\\\.\\", 0) == 0)
    return wide;
  // Past MAX_PATH the file calls take only the \\?\ form of a full path, the
  // one form that works for any length. The system itself makes the full
  // path, so a relative, rooted or drive-relative name means what it means
  // to every other program.
  const std::size_t kMaxPlainPath = 247;
  DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return wide;
  std::wstring full(needed, L'\0');
  DWORD length = GetFullPathNameW(wide.c_str(), needed, &full[0], nullptr);
  if (length == 0 || length >= needed) return wide;
  full.resize(length);
  if (full.size() <= kMaxPlainPath) return wide;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
#else
  return std::filesystem::path(path);
#endif
}

bool open_input(const std::string& path, ReportStream& report,
                InputFile* input) {
  bool is_dir = false;
  bool is_regular = false;
  if (stat_path(path, &is_dir, &is_regular) == 0 && !is_regular) {
    report_system_error(report, "unable to read file", path,
                        is_dir ? EISDIR : EINVAL);
    return fail(report);
  }
#ifdef _WIN32
  int fd = open_path(path, _O_RDONLY);
#else
  int fd = open_path(path, O_RDONLY);
#endif
  if (fd < 0) {
    report_system_error(report, "unable to open file for reading", path, errno);
    return fail(report);
  }
  input->fd = FileDescriptor(fd);
  input->size = file_size(fd);
  if (input->size < 0) {
    int error = errno;
    input->fd.reset();
    report_system_error(report, "file", path, error);
    return fail(report);
  }
  if (input->size > kMaxFileSize) {
    input->fd.reset();
    report_path(report, "file is too large (2 GiB or more)", path);
    return fail(report);
  }
  return true;
}

std::int64_t read_at(int fd, unsigned char* data, std::size_t length,
                     std::int64_t offset, int* error) {
#ifdef _WIN32
  // The descriptors are never shared between threads, so a seek and a read
  // are as good as a positioned read.
  if (_lseeki64(fd, offset, SEEK_SET) < 0) {
    *error = errno;
    return -1;
  }
  int got = _read(fd, data, static_cast<unsigned>(length));
#else
  ssize_t got;
  do {
    got = pread(fd, data, length, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
#endif
  if (got < 0) *error = errno;
  return got;
}

bool write_all(int fd, const unsigned char* data, std::size_t length,
               int* error) {
  while (length > 0) {
#ifdef _WIN32
    const std::size_t kMaxChunk = 1u << 30;
    int written =
        _write(fd, data,
               static_cast<unsigned>(length < kMaxChunk ? length : kMaxChunk));
#else
    ssize_t written = write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
#endif
    if (written < 0) {
      *error = errno;
      return false;
    }
    if (written == 0) {
      *error = ENOSPC;
      return false;
    }
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

bool ends_at(const InputFile& input, std::int64_t offset, int* error) {
  unsigned char probe;
  *error = 0;
  return read_at(input.fd.get(), &probe, 1, offset, error) == 0;
}

bool read_head(const InputFile& input, const std::string& path,
               std::size_t length, ReportStream& report,
               std::vector<unsigned char>* head) {
  if (static_cast<std::int64_t>(length) > input.size)
    length = static_cast<std::size_t>(input.size);
  head->resize(length);
  std::size_t done = 0;
  while (done < length) {
    int error = 0;
    std::int64_t got =
        read_at(input.fd.get(), head->data() + done, length - done,
                static_cast<std::int64_t>(done), &error);
    if (got < 0) {
      report_system_error(report, "unable to read file", path, error);
      return fail(report);
    }
    if (got == 0) {
      report_path(report, kFileChanged, path);
      return fail(report);
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool open_input_with_head(const std::string& path, std::size_t head_size,
                          ReportStream& report, InputFile* input,
                          std::vector<unsigned char>* head) {
  return open_input(path, report, input) &&
         read_head(*input, path, head_size, report, head);
}

std::optional<std::vector<unsigned char>> read_whole_file(
    const std::string& path, ReportStream& report) {
  InputFile input;
  if (!open_input(path, report, &input)) return std::nullopt;
  std::vector<unsigned char> data;
  if (!read_head(input, path, static_cast<std::size_t>(input.size), report,
                 &data))
    return std::nullopt;
  int error = 0;
  if (!ends_at(input, input.size, &error)) {
    if (error != 0)
      report_system_error(report, "unable to read file", path, error);
    else
      report_path(report, kFileChanged, path);
    fail(report);
    return std::nullopt;
  }
  return data;
}

bool open_output(const std::string& path, ReportStream& report,
                 FileDescriptor* output) {
#ifdef _WIN32
  int fd = open_path(path, _O_WRONLY | _O_CREAT | _O_TRUNC);
#else
  int fd = open_path(path, O_WRONLY | O_CREAT | O_TRUNC);
#endif
  if (fd < 0) {
    report_system_error(report, "unable to open file for writing", path, errno);
    return fail(report);
  }
  *output = FileDescriptor(fd);
  return true;
}
