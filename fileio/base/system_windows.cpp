/*
 * The Windows side of system.h. It maps Windows error codes onto C error numbers, closes C runtime
 * descriptors, and turns UTF-8 paths into wide ones through windows_path. A path too long for the
 * plain form therefore reaches the file calls in the long form.
 */
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "fileio/base/long_path.h"
#include "fileio/base/system.h"
#include "fileio/base/text.h"

Cause cause_from_windows(unsigned long code) {
  // Another program holds the file and shares it with nobody: the system
  // calls that a sharing violation, the user needs to hear it is in use.
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION)
    return Reason::kFileInUse;
  // Every other code becomes its nearest error number.
  return errno_from_windows(code);
}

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
      // Codes with no close match all report EIO.
      return EIO;
  }
}

bool FileDescriptor::close(int* error) {
  // release() gives up the descriptor first, so it is never closed twice even when _close fails.
  if (_close(release()) == 0) return true;
  *error = errno;
  return false;
}

std::filesystem::path native_path(const std::string& path) {
  // With extra 0, only the path itself has to fit the plain limit.
  return windows_path(wide_from_utf8(path), 0);
}

std::size_t page_size() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}
