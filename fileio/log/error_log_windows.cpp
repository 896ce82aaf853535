#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "fileio/access/file_io.h"
#include "fileio/base/long_path.h"
#include "fileio/folder/reparse_point.h"
#include "fileio/log/error_log.h"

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

// The name itself, made where nothing is, and never what a link there leads
// to: a link is opened as the link.
HANDLE open_name_itself(const std::wstring& path) {
  // A working folder near the path limit would leave no room for the name.
  return CreateFileW(windows_path(path, 0).c_str(), GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                     nullptr);
}

// A link of another user's may not even let this user open it for writing:
// a look that needs no writing tells.
bool is_link_of_another_user(const std::wstring& path) {
  HANDLE look = CreateFileW(
      windows_path(path, 0).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
      nullptr);
  if (look == INVALID_HANDLE_VALUE) return false;
  bool foreign = is_link(look) && !owned_by_user_or_system(look);
  CloseHandle(look);
  return foreign;
}

std::FILE* appending_file(HANDLE handle) {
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

}  // namespace

// errors.log is opened as the name it is: a regular file there is the log,
// and nothing there is made into one. A link there is followed, one link at
// a time, only where this user (or the system) made it: another user's link
// in a folder both may write would send this user's entries into any file
// it names, and make one where it leads nowhere.
std::FILE* open_for_appending(const char* name, bool* created, Cause* cause) {
  HANDLE opened = INVALID_HANDLE_VALUE;
  DWORD code = 0;
  // Each name opened as itself: the file there is the log, and a link, never
  // written, leads on where this user may follow it.
  auto open_or_read_link = [&](const std::wstring& at,
                               std::vector<unsigned char>* data,
                               Cause* refusal) {
    HANDLE handle = open_name_itself(at);
    code = GetLastError();
    if (handle == INVALID_HANDLE_VALUE) {
      *refusal = code == ERROR_ACCESS_DENIED && is_link_of_another_user(at)
                     ? Cause(Reason::kForeignLink)
                     : cause_from_windows(code);
      return false;
    }
    if (!is_link(handle)) {
      opened = handle;
      return false;
    }
    std::wstring target;
    bool relative = false;
    if (!owned_by_user_or_system(handle))
      *refusal = Reason::kForeignLink;
    else if (!link_data_of(handle, data))
      *refusal = cause_from_windows(GetLastError());
    else if (!link_target_from(*data, &target, &relative))
      *refusal = ELOOP;
    CloseHandle(handle);
    return !*refusal;
  };
  std::wstring final;
  *cause = follow_link_chain(full_path(std::wstring(name, name + strlen(name))),
                             open_or_read_link, &final);
  if (*cause) return nullptr;
  *created = code != ERROR_ALREADY_EXISTS;
  return appending_file(opened);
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

}  // namespace log_platform
