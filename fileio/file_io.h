// File access by descriptor: inputs opened once and read by offset, outputs
// written straight through. A function that fails answers what failed; it
// writes nothing down itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "fileio/failure.h"
#include "fileio/file_id.h"
#include "fileio/termination.h"

// A block's count is a signed 32-bit number, so no file of 2 GiB or more
// is ever read.
constexpr std::int64_t kMaxFileSize = INT32_MAX;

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
  int release();
  void reset();
  // The close of a written file is its last chance to report lost data.
  bool close(int* error);

 private:
  int fd_ = -1;
};

// What an open file is and how it stands at one moment. Any write to it
// moves its modification and change times, a truncation and regrowth to the
// same size included, so two equal stamps taken around a copy mean that the
// bytes copied are the bytes the file held.
struct FileStamp {
  std::uint64_t device = 0;  // the volume on Windows
  std::uint64_t inode = 0;   // the file index on Windows
  std::uint64_t links = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool is_regular = false;
  bool is_directory = false;

  FileId id() const { return FileId{device, inode}; }
  bool same_file(const FileStamp& other) const { return id() == other.id(); }
  // A file renamed away or replaced by another run while it is read changes
  // its link count and so its change time, but not its bytes: the change
  // time counts only while the links stay as they were (it still catches a
  // modification time set back by hand after a write).
  bool same_contents(const FileStamp& other) const {
    return same_file(other) && size == other.size &&
           modified_ns == other.modified_ns &&
           (changed_ns == other.changed_ns || links != other.links);
  }
};

// The stamp of an open file; false with *error set when it cannot be had.
bool stamp_of(int fd, FileStamp* stamp, int* error);

// What a name of a run may be. A name the user gave is taken as any program
// takes it: its links are followed, and an output may be a pipe or a device.
// A name met in a folder run must be a regular file of its own (one name),
// never reached through a link, so that whatever is renamed or linked in the
// tree while the run goes on cannot send it elsewhere.
enum class NameRule : std::uint8_t { kAnyFile, kPlainFileOnly };

// What a folder run's listing held at a name. The open checks what it gets
// all the same (a regular file, nothing the guard refuses), so a name the
// listing showed as a regular file needs no look of its own before it, and
// one it did not hold is created as a new file, never opening whatever came
// there since.
enum class Listed : std::uint8_t { kUnknown, kRegularFile, kNothing };

// A file of a run: a name in a folder the run holds open. On Windows the
// name is the whole path (in a folder run its exact long form under a folder
// held open), which the system resolves once more at each call.
constexpr int kWorkingFolder = -100;
struct FileRef {
  std::string shown;  // how entries name it
  std::string name;
  int folder = kWorkingFolder;  // a descriptor; POSIX only
  NameRule rule = NameRule::kAnyFile;
  // Why the folder it lies in could not be opened: every use of the file
  // fails so, as opening it by its path would have.
  Cause folder_error;
  Listed listed = Listed::kUnknown;
};

// What file a name finally leads to, as its rule lets it be followed. False
// where it leads to none.
bool identity_of(const FileRef& file, FileId* id);

// The files an output or a replacement must never be, however its name came
// to lead there: the input it is filled from, the error log, every file the
// run has written before (two containers whose outputs are one file), and
// the files that replacements waiting in a batch replace.
using FileIdSet = std::unordered_set<FileId, FileIdHash>;
struct OutputGuard {
  const FileId* input = nullptr;
  const FileId* log = nullptr;
  const FileIdSet* written = nullptr;
  const FileIdSet* replacing = nullptr;
  // Another output of the same command, written (or there) before this one.
  const FileId* other_output = nullptr;
};
// What a file the name `file` leads to is to the guard: its entry, or
// nothing. One that a waiting replacement replaces asks for the batch to be
// finished first (Failure::waits_for_batch).
Outcome guard_output(const OutputGuard& guard, const FileRef& file,
                     const FileId& id);

struct InputFile {
  FileDescriptor fd;
  std::int64_t size = 0;
  FileStamp stamp;  // taken when it was opened
};

// Opens a regular file for reading, looked at first as its rule says, and
// learns its size. Anything else (a directory, a pipe, a device) is refused
// and never opened or waited for: a pipe would block the run, a tape would
// rewind, and none of them holds a file of known length. Files of 2 GiB or
// more are refused with What::kTooLarge, unless `any_size`.
Outcome open_input(const FileRef& file, InputFile* input,
                   bool any_size = false);

// Reads the file's first `length` bytes, or all of them when it is shorter.
Outcome read_head(const InputFile& input, const FileRef& file,
                  std::size_t length, std::vector<unsigned char>* head);

// open_input, then read_head: enough of an input to tell its kind.
Outcome open_input_with_head(const FileRef& file, std::size_t head_size,
                             InputFile* input,
                             std::vector<unsigned char>* head);

// True when the input still is what it was when it was opened: the same
// size, and never written since. *error is set when a look at the file
// fails.
bool input_unchanged(const InputFile& input, int* error);

// Reads a whole regular file, checking that it did not change meanwhile. A
// file of more than `at_most` bytes is refused before it is read, with
// What::kTooLarge.
Outcome read_whole_file(const FileRef& file, std::int64_t at_most,
                        std::vector<unsigned char>* data);

// An output open for writing, at its start.
struct OutputFile {
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // The watch ends before the descriptor closes and its number is reused.
  ~OutputFile() {
    if (watched) empty_on_termination_signal(-1);
  }

  FileDescriptor fd;
  // What an existing regular file still holds past what is written over
  // it: the bytes of the earlier file up to the new length.
  std::int64_t earlier_size = 0;
  bool watched = false;
  FileId id;  // what file it is
};

// Opens a file for writing, creating it where it does not exist, to be given
// `length` bytes. The name is looked at first (a device or pipe there is
// never opened where the look can tell), and what was opened is held to
// the output's rule and to the guard, and left as it was when refused.
// Other failures are What::kOpenForWriting.
//
// On Linux an existing file is cut to `length` where it is longer and then
// written over where it stands, rather than emptied first: ext4 writes out at
// its close every file that was emptied and written again, which made a
// tree's extraction several times slower than writing over it. Cut first, a
// complete copy needs no cut after it. Elsewhere the file is emptied here.
Outcome open_output(const FileRef& file, const OutputGuard& guard,
                    std::int64_t length, OutputFile* output);
// Closes the output: false with *error set when that fails. One that did
// not get all its bytes (a copy that failed) is first cut where the writing
// got to, where it held more, so that it is left as far as it got.
bool close_output(OutputFile* output, bool complete, int* error);
// Cuts an open regular file to `length` bytes.
bool cut_file(int fd, std::int64_t length, int* error);
// The position of an open file, or -1 with *error set.
std::int64_t file_position(int fd, int* error);

// Each system's half of the calls above: the loops and checks they share
// are made once, in file_io.cpp.
namespace file_platform {
// Whether an existing output is written over where it stands (see
// open_output) rather than emptied when opened.
#ifdef _WIN32
constexpr bool kWritesOverOutputs = false;
#else
constexpr bool kWritesOverOutputs = true;
#endif
// What is at the name now, looked at as its rule says (a name that may not
// lead through a link is looked at as itself): 0 with *stamp filled, or why
// it could not be looked at (ENOENT where nothing is there). The stamp
// gives the kind, the identity and the links; a link looked at as itself
// is Reason::kSymbolicLink.
Cause look_at(const FileRef& file, FileStamp* stamp);
// Opens a file for reading or for writing (created where nothing is; only
// created, EEXIST where anything is, for a name its listing did not hold)
// as it stands, as its rule says: a descriptor, or -1 with *cause set. A
// link that may not be followed is never opened, nor waited for a pipe's
// other end.
int open_file(const FileRef& file, bool writing, Cause* cause);
// Writes some of the bytes at the file's position: how many, or -1 with
// *error set.
std::int64_t write_some(int fd, const unsigned char* data, std::size_t length,
                        int* error);
}  // namespace file_platform

// Writes every byte at the file's current position.
bool write_all(int fd, const unsigned char* data, std::size_t length,
               int* error);
// Reads up to `length` bytes at `offset` without moving the file's position:
// answers the count, 0 at the end, -1 with *error set on failure.
std::int64_t read_at(int fd, unsigned char* data, std::size_t length,
                     std::int64_t offset, int* error);

// Paths travel through the tool as UTF-8 text exactly as the user gave them;
// this turns one into what the platform's file calls take.
std::filesystem::path native_path(const std::string& path);

// The system's size of a memory page.
std::size_t page_size();

#ifdef _WIN32
// The C library's error number nearest to a Windows error code.
int errno_from_windows(unsigned long code);
// Why a Windows call failed: that error number, or the tool's own reason (a
// file held open by another program).
Cause cause_from_windows(unsigned long code);
#endif
