#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "fileio/access/file_io.h"
#include "fileio/base/long_path.h"
#include "fileio/base/text.h"
#include "fileio/folder/reparse_point.h"

namespace {

bool follows_links(const FileRef& file) {
  return file.rule == NameRule::kAnyFile;
}

// Opened with every sharing mode, delete too: a container still open for
// reading must not stop its own replacement by a rename. A file of a folder
// run is opened as the name it is, a link included, never what a link
// leads to.
HANDLE open_handle(const FileRef& file, DWORD access, DWORD disposition,
                   DWORD flags) {
  if (!follows_links(file)) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return CreateFileW(native_path(file.name).c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, disposition, flags, nullptr);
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

// What a folder run opened at a name, where it is not a plain file: a link
// (opened as itself, and left as it is), or what is not on a disk at all.
Cause plain_file_refusal(HANDLE handle) {
  if (GetFileType(handle) != FILE_TYPE_DISK) return Reason::kNotRegularFile;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info))
    return cause_from_windows(GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return Reason::kSymbolicLink;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EISDIR;
  return Cause();
}

// What an open that failed met at a name of a folder run: a folder, or a
// link to one, is refused as access denied when it is opened as a file.
Cause plain_file_open_cause(const FileRef& file, DWORD code) {
  Cause cause = cause_from_windows(code);
  if (code != ERROR_ACCESS_DENIED) return cause;
  DWORD attributes = GetFileAttributesW(native_path(file.name).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return cause;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Reason::kSymbolicLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EISDIR;
  return cause;
}

// Whether the file open at `handle` was reached by another file's short
// name. A name the user gave is compared with the name its links lead to,
// so that a link to a file of another name is no such name, and is written
// through as the system opened it; a folder run's name, opened as itself,
// must be the file's own name.
bool reached_by_other_name(const FileRef& file, HANDLE handle) {
  std::wstring asked = native_path(file.name).native();
  if (!follows_links(file)) return reached_by_short_name(handle, asked);
  std::wstring led_to;
  if (follow_link_chain(full_path(asked), read_link_at, &led_to))
    led_to = asked;
  return reached_by_short_name(handle, led_to) && is_short_name(led_to);
}

}  // namespace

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

// An output is opened as it is and emptied afterwards: creating over an
// existing hidden or system file with plain attributes is refused.
int file_platform::open_file(const FileRef& file, bool writing, Cause* cause) {
  HANDLE handle = open_handle(file, writing ? GENERIC_WRITE : GENERIC_READ,
                              !writing                          ? OPEN_EXISTING
                              : file.listed == Listed::kNothing ? CREATE_NEW
                                                                : OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    *cause = follows_links(file) ? cause_from_windows(code)
                                 : plain_file_open_cause(file, code);
    return -1;
  }
  // A file that was there may have been reached by its short name, as
  // another file's output name can be: it is closed again unchanged. One
  // made here has the name it was asked for.
  bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  if (writing && existed && GetFileType(handle) == FILE_TYPE_DISK &&
      reached_by_other_name(file, handle)) {
    CloseHandle(handle);
    *cause = Reason::kShortName;
    return -1;
  }
  // In a folder run a link at the name was opened as itself, and is closed
  // again unwritten: nothing was created through it.
  if (!follows_links(file)) {
    if (Cause refused = plain_file_refusal(handle)) {
      CloseHandle(handle);
      *cause = refused;
      return -1;
    }
  }
  int fd = descriptor_of(handle, writing);
  if (fd < 0) *cause = errno;
  return fd;
}
