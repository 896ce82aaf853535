// Copies a byte range of one open file to the current end of another without
// holding it: the kernel copies it where it can, a bounded buffer where not.
#pragma once

#include <cstddef>
#include <cstdint>

struct CopyResult {
  enum Status {
    kDone,
    kInputChanged,  // the input ended before the range did, or grew
    kReadFailed,
    kWriteFailed,
  };
  Status status = kDone;
  int error = 0;
  std::int64_t kernel_bytes = 0;  // copied by the kernel itself
  std::int64_t loop_bytes = 0;    // copied through the buffer
};

// The kernel's own copy: copies up to `length` bytes from *in_offset,
// advancing it, to out_fd's position. Answers the count (0 where it copies
// nothing), or -1 with errno set.
using KernelCopy = std::int64_t (*)(int in_fd, std::int64_t* in_offset,
                                    int out_fd, std::size_t length);

// What becomes of the output once the copy is done.
enum class CopyOutput {
  kPlain,
  // The output is flushed to the disk when complete: its pages are handed to
  // the disk while the copy goes on, so that the flush waits for little more
  // than the last stretch instead of the whole file.
  kFlushedLater,
};

// The platform's kernel copy, or null where it has none.
KernelCopy system_kernel_copy();

// The system's half of copying.
namespace copy_platform {
// Where the disk writes of an output may be started early: its position, or
// -1 where it has none (a pipe) or the system cannot.
std::int64_t write_behind_start(int fd);
// Starts the disk writes of a stretch; any failure is the flush's to report.
void start_writing(int fd, std::int64_t offset, std::int64_t length);
// Whether the kernel's copy is worth taking from `in_offset` of the input
// to the output's current position, given where known (else
// kPositionUnknown, and the system is asked).
bool kernel_copy_pays(std::int64_t in_offset, int out_fd,
                      std::int64_t out_position);
}  // namespace copy_platform

constexpr std::int64_t kPositionUnknown = -1;

// At most this much of a file is ever held in memory by a copy.
constexpr std::size_t kCopyBufferSize = std::size_t{1} << 20;

// `out_position` is where the output stands, where the caller knows it: a
// freshly opened output is at its start.
CopyResult copy_range(int in_fd, std::int64_t offset, std::int64_t length,
                      int out_fd, CopyOutput output = CopyOutput::kPlain,
                      std::int64_t out_position = kPositionUnknown);
// The same with the kernel copy given; null copies through the buffer only.
CopyResult copy_range_with(KernelCopy kernel_copy, int in_fd,
                           std::int64_t offset, std::int64_t length, int out_fd,
                           CopyOutput output = CopyOutput::kPlain);

struct InputFile;
// Copies a range of the input, then checks that the input did not change
// since it was opened: what was copied is then what it held all along.
CopyResult copy_checked(const InputFile& input, std::int64_t offset,
                        std::int64_t length, int out_fd,
                        CopyOutput output = CopyOutput::kPlain,
                        std::int64_t out_position = kPositionUnknown);
// The same from `offset` to the end its size gave when it was opened.
CopyResult copy_to_end(const InputFile& input, std::int64_t offset, int out_fd,
                       CopyOutput output = CopyOutput::kPlain);
