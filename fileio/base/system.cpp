// The parts of the system's calls every platform shares; each system's are
// in system_posix.cpp and system_windows.cpp.
#include "fileio/base/system.h"

#include <utility>

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() { return std::exchange(fd_, -1); }
