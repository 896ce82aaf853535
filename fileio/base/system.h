// The system's calls as the rest of the tool takes them: descriptors that
// close themselves, calls that a signal interrupted made again, paths in the
// form the system's calls take, Windows' errors as error numbers.
#pragma once

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>

#include "fileio/base/failure.h"

// An open descriptor (the C runtime's on Windows), closed when dropped.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();
  // The close of a written file is its last chance to report lost data.
  bool close(int* error);

 private:
  int fd_ = -1;
};

// Makes a call again for as long as a signal interrupts it (`failed` tells a
// failed answer): a handled signal must never be a failure of the run's.
template <typename Call, typename Failed>
auto retry_interrupted(Call call, Failed failed) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (failed(result) && errno == EINTR);
  return result;
}
// The same for the calls that answer -1 (or any negative) on failure.
template <typename Call>
auto retry_interrupted(Call call) -> decltype(call()) {
  return retry_interrupted(call, [](auto result) { return result < 0; });
}

// Paths travel through the tool as UTF-8 text exactly as the user gave them;
// this turns one into what the platform's file calls take.
std::filesystem::path native_path(const std::string& path);

std::size_t page_size();

#ifdef _WIN32
// The C library's error number nearest to a Windows error code.
int errno_from_windows(unsigned long code);
// Why a Windows call failed: that error number, or the tool's own reason (a
// file held open by another program).
Cause cause_from_windows(unsigned long code);
#endif
