// How every part of the tool gives up: a value that says what failed, on
// which path and with which system error. Only the run writes it down, so
// that it alone decides where each entry goes.
#pragma once

#include <optional>
#include <string>

// The failure carries no system error: its entry has no "error:" line.
constexpr int kNoSystemError = -1;

// Error numbers of the tool's own, beyond those of any C library.
// The file is held open by another program that shares it with nobody.
constexpr int kErrorFileInUse = 0x7F00;
// A name in a folder run is a symbolic link, which such a run never follows.
constexpr int kErrorSymbolicLink = 0x7F01;
// A name a folder run reads or writes is a pipe, a socket or a device.
constexpr int kErrorNotRegularFile = 0x7F02;
// An output of a folder run has other names, which writing it would change.
constexpr int kErrorHardLinked = 0x7F03;
// errors.log is a symbolic link another user made, which is not followed.
constexpr int kErrorForeignLink = 0x7F04;
// Another program put a file at a new container's name, or another container
// in its place, while the new one was being written.
constexpr int kErrorReplacedMeanwhile = 0x7F05;
// A name a run writes is the short (8.3) name of a file whose own name is
// another (Windows).
constexpr int kErrorShortName = 0x7F06;

struct Failure {
  std::string what;
  std::string path;  // as the user can name it
  int error = kNoSystemError;
  // Some failures concern no file at all (a wrong number of arguments).
  bool names_path = true;
  // The entry must not go into errors.log, which the failure is about.
  bool keep_off_the_log = false;
};

using Outcome = std::optional<Failure>;

inline Outcome failure(const std::string& what, const std::string& path,
                       int error = kNoSystemError) {
  return Failure{what, path, error, true, false};
}

inline Outcome failure_without_path(const std::string& what) {
  return Failure{what, std::string(), kNoSystemError, false, false};
}
