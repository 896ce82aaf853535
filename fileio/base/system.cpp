// The parts of the system's calls every platform shares; each system's are
// in system_posix.cpp and system_windows.cpp.
#include "fileio/base/system.h"

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void FileDescriptor::reset() {
  int ignored = 0;
  if (fd_ >= 0) close(&ignored);
  fd_ = -1;
}
