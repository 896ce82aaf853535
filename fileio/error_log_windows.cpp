#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fileio/error_log.h"
#include "fileio/file_io.h"
#include "fileio/long_path.h"

namespace log_platform {
namespace {

// Runs going on at the same time must not interleave the seek to the end and
// the write. Every entry is therefore written under a lock on one byte far
// past any real end of file, which the system keeps for the log's handles
// in every process, and which no lock another program takes on the log's
// data can block.
const DWORD kLockOffsetHigh = 0x7FFFFFFF;
// A run that dies holding the lock releases it; past this wait the entry is
// appended without the lock rather than never.
const DWORD kLockWaitMs = 3000;
const DWORD kLockRetryMs = 20;

}  // namespace

std::FILE* open_for_appending(const char* name, bool* created) {
  // A working folder near the path limit would leave no room for the name.
  std::wstring path = windows_path(std::wstring(name, name + strlen(name)), 0);
  HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The caller tells why, as the C library's open would have set it.
  if (handle == INVALID_HANDLE_VALUE) {
    errno = errno_from_windows(GetLastError());
    return nullptr;
  }
  *created = GetLastError() != ERROR_ALREADY_EXISTS;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                           _O_BINARY | _O_APPEND);
  if (fd == -1) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, "ab");
  if (!file) _close(fd);
  return file;
}

// Another program's lock on the log's data refuses the write: the entry
// then goes to standard error rather than nowhere.
bool append_whole(std::FILE* file, const std::string& entry) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  OVERLAPPED lock_at{};
  lock_at.OffsetHigh = kLockOffsetHigh;
  bool locked = false;
  for (DWORD waited = 0;; waited += kLockRetryMs) {
    OVERLAPPED attempt = lock_at;
    locked =
        LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                   0, 1, 0, &attempt);
    if (locked || waited >= kLockWaitMs) break;
    Sleep(kLockRetryMs);
  }
  LARGE_INTEGER end{};
  bool whole = false;
  if (GetFileSizeEx(handle, &end) &&
      SetFilePointerEx(handle, end, nullptr, FILE_BEGIN)) {
    DWORD written = 0;
    BOOL ok = WriteFile(handle, entry.data(), static_cast<DWORD>(entry.size()),
                        &written, nullptr);
    whole = ok && written == entry.size();
    // A piece of an entry would join the next one on its line.
    if (!whole && written > 0 &&
        SetFilePointerEx(handle, end, nullptr, FILE_BEGIN))
      SetEndOfFile(handle);
  }
  if (locked) UnlockFileEx(handle, 0, 1, 0, &lock_at);
  return whole;
}

bool identify(std::FILE* file, FileId* id) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return false;
  id->device = info.dwVolumeSerialNumber;
  id->inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return true;
}

bool standard_error_is_terminal() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace log_platform
