// How every part of the tool gives up: a value that says what failed, on
// which path and why. Only the run writes it down, so that it alone decides
// where each entry goes; the words users read are all in error_log.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The tool's own reasons for refusing a file, which no system error says.
enum class Reason : std::uint8_t {
  kNone,
  // Windows: another program holds the file open and shares it with nobody.
  kFileInUse,
  // A name in a folder run is a symbolic link, which such a run never
  // follows.
  kSymbolicLink,
  // A name a folder run reads or writes is a pipe, a socket or a device.
  kNotRegularFile,
  // An output of a folder run has other names, which writing it would
  // change.
  kHardLinked,
  // errors.log is a symbolic link another user made.
  kForeignLink,
  // Another program put a file at a new container's name, or another
  // container in its place, while the new one was being written.
  kReplacedMeanwhile,
  // Windows: a name a run writes is the short (8.3) name of a file whose own
  // name is another.
  kShortName,
  // A temporary file's name holds a file the run did not make (another
  // program renamed one there): it is left as it is.
  kNotTheRunsFile,
  // Another program put a file at a container's name meanwhile, and that
  // file is kept under the name of the run's temporary file, which the
  // failure's detail gives.
  kKeptUnderTemporaryName,
};

// Why a call failed: the system's error number (0 where it gave none, as
// for a write of nothing), or one of the tool's own reasons.
class Cause {
 public:
  Cause() = default;
  // Every error number is a cause as it stands.
  Cause(int system) : system_(system) {}  // NOLINT(google-explicit-constructor)
  Cause(Reason reason)
      : reason_(reason) {}  // NOLINT(google-explicit-constructor)

  int system() const { return system_; }
  Reason reason() const { return reason_; }
  // True when something is wrong.
  explicit operator bool() const {
    return system_ != 0 || reason_ != Reason::kNone;
  }
  bool operator==(const Cause& other) const {
    return system_ == other.system_ && reason_ == other.reason_;
  }
  bool operator!=(const Cause& other) const { return !(*this == other); }

 private:
  int system_ = 0;
  Reason reason_ = Reason::kNone;
};

// What failed: each value starts one kind of entry (error_log.cpp has the
// words).
enum class What : std::uint8_t {
  // The command line.
  kArgumentCount,  // with the count as detail
  kFirstArgument,
  kCommand,
  kExtractLastArgument,
  kExtractOption,
  kMissingXwmName,
  kInsertLastArgument,
  kInsertOption,
  kNameTooShort,  // with the suffix (".xwm") as detail
  // Reading.
  kOpenForReading,
  kRead,
  kSize,
  kTooLarge,
  kChanged,
  kNotFuze,
  kNotXwm,
  kDamaged,
  kNoAudio,
  kAudioNotXwm,
  kAudioCutShort,  // with "N of M bytes" as detail
  kReadFolder,
  // Writing.
  kOpenForWriting,
  kWrite,
  kCreate,
  kReplace,
  kWriteHeader,
  kWriteLip,
  kWriteXwm,
  kLipTooLarge,
  kWouldOverwriteContainer,
  kWouldOverwriteLog,
  kWrittenByThisRun,
  kRemoveTemporary,
  kEarlierTemporary,
  kInternalError,  // with what was thrown as detail
};

struct Failure {
  What what;
  std::string path;  // as the user can name it
  // Some failures concern no file at all (a wrong number of arguments).
  bool names_path = true;
  // Where set, the entry's "error:" line.
  std::optional<Cause> cause;
  std::string detail;  // see What
  // No failure yet: the file is one that a replacement waiting in the batch
  // replaces, and the container goes once that one is in place.
  bool waits_for_batch = false;
};

// A failure, or nothing where all went well.
using MaybeFailure = std::optional<Failure>;

inline MaybeFailure failure(What what, const std::string& path) {
  return Failure{what, path, true, std::nullopt, std::string(), false};
}

inline MaybeFailure failure(What what, const std::string& path, Cause cause) {
  return Failure{what, path, true, cause, std::string(), false};
}

inline MaybeFailure failure_without_path(
    What what, const std::string& detail = std::string()) {
  return Failure{what, std::string(), false, std::nullopt, detail, false};
}
