/*
 * The POSIX side of system.h: it closes through the C library, keeps paths unchanged, and asks
 * sysconf for the page size.
 */
#include <unistd.h>

#include <cerrno>

#include "fileio/base/system.h"

bool FileDescriptor::close(int* error) {
  // The descriptor is given up before the close, so it is never closed twice even when close
  // fails.
  if (::close(release()) == 0) return true;
  *error = errno;
  return false;
}

std::filesystem::path native_path(const std::string& path) {
  return std::filesystem::path(path);
}

std::size_t page_size() {
  long size = sysconf(_SC_PAGESIZE);
  // 4096 is used when sysconf cannot tell.
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}
