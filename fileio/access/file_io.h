// File access by descriptor: inputs opened once and read by offset, outputs
// written straight through. A function that fails answers what failed; it
// writes nothing down itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "fileio/base/failure.h"
#include "fileio/base/file_id.h"
#include "fileio/base/system.h"
#include "fileio/base/termination.h"
#include "fileio/folder/folder.h"

// A block's count is a signed 32-bit number, so no file of 2 GiB or more
// is ever read.
constexpr std::int64_t kMaxFileSize = INT32_MAX;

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
MaybeFailure guard_output(const OutputGuard& guard, const FileRef& file,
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
MaybeFailure open_input(const FileRef& file, InputFile* input,
                        bool any_size = false);

// Reads the file's first `length` bytes, or all of them when it is shorter.
MaybeFailure read_head(const InputFile& input, const FileRef& file,
                       std::size_t length, std::vector<unsigned char>* head);

// open_input, then read_head: enough of an input to tell its kind.
MaybeFailure open_input_with_head(const FileRef& file, std::size_t head_size,
                                  InputFile* input,
                                  std::vector<unsigned char>* head);

// True when the input still is what it was when it was opened: the same
// size, and never written since. *error is set when a look at the file
// fails.
bool input_unchanged(const InputFile& input, int* error);

// Reads a whole regular file, checking that it did not change meanwhile. A
// file of more than `at_most` bytes is refused before it is read, with
// What::kTooLarge.
MaybeFailure read_whole_file(const FileRef& file, std::int64_t at_most,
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

// What open_output looks at before it opens a name: what is there must be
// what its rule allows and nothing the guard refuses. A test of a command
// looks at its outputs so, opening none.
MaybeFailure look_at_output(const FileRef& file, const OutputGuard& guard);

// Opens a file for writing, creating it where it does not exist, to be given
// `length` bytes. The name is looked at first (a device or pipe there is
// never opened where the look can tell), and what was opened is held to
// the output's rule and to the guard, and left as it was when refused.
// Other failures are What::kOpenForWriting.
//
// On Linux an existing file is cut to `length` where it is longer and then
// written over where it stands, rather than emptied first: ext4 writes out at
// its close every file that was emptied and written again, a wait for the
// disk at every output of a folder run. Cut first, a complete copy needs no
// cut after it. Elsewhere the file is emptied here.
MaybeFailure open_output(const FileRef& file, const OutputGuard& guard,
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
