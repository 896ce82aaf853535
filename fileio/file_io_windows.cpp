#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "fileio/file_io.h"
#include "fileio/long_path.h"
#include "fileio/text.h"

namespace {

// Opened with every sharing mode, delete too: a container still open for
// reading must not stop its own replacement by a rename. A file of a folder
// run is opened as the name it is, a link included, never what a link
// leads to.
HANDLE open_handle(const FileRef& file, bool writing) {
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (file.in_tree) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return CreateFileW(
      native_path(file.name).c_str(), writing ? GENERIC_WRITE : GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      writing ? OPEN_ALWAYS : OPEN_EXISTING, flags, nullptr);
}

int descriptor_of(HANDLE handle, bool writing) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                           _O_BINARY | (writing ? _O_WRONLY : _O_RDONLY));
  if (fd < 0) {
    CloseHandle(handle);
    errno = EMFILE;
  }
  return fd;
}

HANDLE handle_of(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

std::int64_t as_int64(LARGE_INTEGER value) { return value.QuadPart; }

// What a folder run opened at a name, where it is not a plain file: a link
// (opened as itself, and left as it is), or what is not on a disk at all.
// Answers 0 for a plain file.
int tree_refusal(HANDLE handle) {
  if (GetFileType(handle) != FILE_TYPE_DISK) return kErrorNotRegularFile;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info))
    return errno_from_windows(GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return kErrorSymbolicLink;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EISDIR;
  return 0;
}

// What an open that failed met at a name of a folder run: a folder, or a
// link to one, is refused as access denied when it is opened as a file.
int tree_open_error(const FileRef& file, DWORD code) {
  int error = errno_from_windows(code);
  if (code != ERROR_ACCESS_DENIED) return error;
  DWORD attributes = GetFileAttributesW(native_path(file.name).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return error;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return kErrorSymbolicLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EISDIR;
  return error;
}

// The message of a refused input of a folder run, as the POSIX half gives
// it: a link is not opened at all, what is opened but no plain file is not
// read.
const char* tree_input_refusal_what(int error) {
  return error == EISDIR || error == kErrorNotRegularFile
             ? "unable to read file"
             : "unable to open file for reading";
}

}  // namespace

int errno_from_windows(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return kErrorFileInUse;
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
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

void FileDescriptor::reset() {
  if (fd_ >= 0) _close(fd_);
  fd_ = -1;
}

bool FileDescriptor::close(int* error) {
  if (_close(release()) == 0) return true;
  *error = errno;
  return false;
}

bool stamp_of(int fd, FileStamp* stamp, int* error) {
  HANDLE handle = handle_of(fd);
  *stamp = FileStamp();
  DWORD type = GetFileType(handle);
  if (type != FILE_TYPE_DISK) {
    // Devices, pipes and consoles: nothing more to know of them.
    stamp->inode = reinterpret_cast<std::uintptr_t>(handle);
    return true;
  }
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(handle, &info) ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic,
                                    sizeof basic)) {
    *error = errno_from_windows(GetLastError());
    return false;
  }
  stamp->device = info.dwVolumeSerialNumber;
  stamp->inode =
      (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  stamp->links = info.nNumberOfLinks;
  stamp->size = static_cast<std::int64_t>(
      (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  stamp->modified_ns = as_int64(basic.LastWriteTime) * 100;
  stamp->changed_ns = as_int64(basic.ChangeTime) * 100;
  stamp->is_directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  stamp->is_regular = !stamp->is_directory;
  return true;
}

bool identity_of(const FileRef& file, FileId* id) {
  if (file.unreachable != 0) return false;
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (file.in_tree) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE handle =
      CreateFileW(native_path(file.name).c_str(), 0,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool known = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  if (!known) return false;
  id->device = info.dwVolumeSerialNumber;
  id->inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return true;
}

std::filesystem::path native_path(const std::string& path) {
  return windows_path(wide_from_utf8(path), 0);
}

std::size_t page_size() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

Outcome file_platform::open_regular_input(const FileRef& file,
                                          InputFile* input) {
  if (file.unreachable != 0)
    return failure("unable to open file for reading", file.shown,
                   file.unreachable);
  HANDLE handle;
  if (file.in_tree) {
    // The listing or the names' own look found a plain file; what was
    // opened is checked again here, and a link is opened only as itself,
    // to be refused.
    handle = open_handle(file, false);
    if (handle == INVALID_HANDLE_VALUE) {
      int error = tree_open_error(file, GetLastError());
      return failure(tree_input_refusal_what(error), file.shown, error);
    }
    if (int refusal = tree_refusal(handle)) {
      CloseHandle(handle);
      return failure(tree_input_refusal_what(refusal), file.shown, refusal);
    }
  } else {
    struct _stat64 st;
    if (_wstat64(native_path(file.name).c_str(), &st) == 0 &&
        (st.st_mode & _S_IFMT) != _S_IFREG)
      return failure("unable to read file", file.shown,
                     (st.st_mode & _S_IFMT) == _S_IFDIR ? EISDIR : EINVAL);
    handle = open_handle(file, false);
    if (handle == INVALID_HANDLE_VALUE)
      return failure("unable to open file for reading", file.shown,
                     errno_from_windows(GetLastError()));
    // NUL, CON and the like pass for files by name: only a disk file is one.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
      CloseHandle(handle);
      return failure("unable to read file", file.shown, EINVAL);
    }
  }
  int fd = descriptor_of(handle, false);
  if (fd < 0)
    return failure("unable to open file for reading", file.shown, errno);
  input->fd = FileDescriptor(fd);
  int error = 0;
  if (!stamp_of(fd, &input->stamp, &error)) {
    input->fd.reset();
    return failure("file", file.shown, error);
  }
  if (!input->stamp.is_regular) {
    input->fd.reset();
    return failure("unable to read file", file.shown,
                   input->stamp.is_directory ? EISDIR
                   : file.in_tree            ? kErrorNotRegularFile
                                             : EINVAL);
  }
  return std::nullopt;
}

std::int64_t read_at(int fd, unsigned char* data, std::size_t length,
                     std::int64_t offset, int* error) {
  // The descriptors are never shared between threads, so a seek and a read
  // are as good as a positioned read.
  if (_lseeki64(fd, offset, SEEK_SET) < 0) {
    *error = errno;
    return -1;
  }
  const std::size_t kMaxChunk = 1u << 30;
  int got = _read(
      fd, data, static_cast<unsigned>(length < kMaxChunk ? length : kMaxChunk));
  if (got < 0) *error = errno;
  return got;
}

std::int64_t file_platform::write_some(int fd, const unsigned char* data,
                                       std::size_t length, int* error) {
  const std::size_t kMaxChunk = 1u << 30;
  int written = _write(
      fd, data, static_cast<unsigned>(length < kMaxChunk ? length : kMaxChunk));
  if (written < 0) *error = errno;
  return written;
}

bool cut_file(int fd, std::int64_t length, int* error) {
  *error = _chsize_s(fd, length);
  return *error == 0;
}

std::int64_t file_position(int fd, int* error) {
  std::int64_t position = _lseeki64(fd, 0, SEEK_CUR);
  if (position < 0) *error = errno;
  return position;
}

// Opened as it is and emptied afterwards: creating over an existing hidden
// or system file with plain attributes is refused.
int file_platform::open_for_writing(const FileRef& file, int* error) {
  HANDLE handle = open_handle(file, true);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    *error =
        file.in_tree ? tree_open_error(file, code) : errno_from_windows(code);
    return -1;
  }
  // A file that was there may have been reached by its short name, as
  // another file's output name can be: it is closed again unchanged. One
  // made here has the name it was asked for.
  bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  if (existed && GetFileType(handle) == FILE_TYPE_DISK &&
      reached_by_short_name(handle, native_path(file.name).native())) {
    CloseHandle(handle);
    *error = kErrorShortName;
    return -1;
  }
  // In a folder run a link at the name was opened as itself, and is closed
  // again unwritten: nothing was created through it.
  if (file.in_tree) {
    if (int refusal = tree_refusal(handle)) {
      CloseHandle(handle);
      *error = refusal;
      return -1;
    }
  }
  int fd = descriptor_of(handle, true);
  if (fd < 0) *error = errno;
  return fd;
}
