#include "fileio/access/range_copy.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "fileio/access/file_io.h"

namespace {

// Starts the disk writes of an output's pages as each stretch of it is
// written, where the system lets a program do so.
class WriteBehind {
 public:
  // Stretches this long are large enough for the disk and small enough that
  // the final flush has little left to wait for.
  static constexpr std::int64_t kStretch = std::int64_t{8} << 20;

  WriteBehind(int fd, CopyOutput output) : fd_(fd) {
    if (output == CopyOutput::kFlushedLater)
      start_ = copy_platform::write_behind_start(fd);
  }
  bool on() const { return start_ >= 0; }
  void written(std::int64_t bytes) {
    if (!on()) return;
    pending_ += bytes;
    if (pending_ < kStretch) return;
    copy_platform::start_writing(fd_, start_, pending_);
    start_ += pending_;
    pending_ = 0;
  }

 private:
  int fd_;
  std::int64_t start_ = -1;
  std::int64_t pending_ = 0;
};

// Any answer of the kernel copy but a count hands the rest of the range to
// the buffer: a call the system lacks or refuses for these files (ENOSYS,
// EXDEV, EINVAL, EOPNOTSUPP, EPERM), a file system that answers 0 instead,
// and real errors too, which the plain calls then meet again and pin on the
// side that failed, the read or the write.
void copy_in_kernel(KernelCopy kernel_copy, int in_fd, std::int64_t* offset,
                    std::int64_t* remaining, int out_fd, WriteBehind* behind,
                    CopyResult* result) {
  const std::int64_t kMaxCall =
      behind->on() ? WriteBehind::kStretch : std::int64_t{1} << 30;
  while (*remaining > 0) {
    std::int64_t want = *remaining < kMaxCall ? *remaining : kMaxCall;
    std::int64_t copied =
        kernel_copy(in_fd, offset, out_fd, static_cast<std::size_t>(want));
    if (copied <= 0) return;
    *remaining -= copied;
    result->kernel_bytes += copied;
    behind->written(copied);
  }
}

void copy_through_buffer(int in_fd, std::int64_t offset, std::int64_t remaining,
                         int out_fd, WriteBehind* behind, CopyResult* result) {
  auto fail = [result](CopyResult::Status status, int error) {
    result->status = status;
    result->error = error;
  };
  auto buffer_size = static_cast<std::size_t>(std::min<std::int64_t>(
      remaining, static_cast<std::int64_t>(kCopyBufferSize)));
  std::unique_ptr<unsigned char[]> buffer(
      new (std::nothrow) unsigned char[buffer_size]);
  if (!buffer) return fail(CopyResult::kReadFailed, ENOMEM);
  while (remaining > 0) {
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(
        remaining, static_cast<std::int64_t>(buffer_size)));
    int error = 0;
    std::int64_t got = read_at(in_fd, buffer.get(), want, offset, &error);
    if (got < 0) return fail(CopyResult::kReadFailed, error);
    if (got == 0) return fail(CopyResult::kInputChanged, 0);
    if (!write_all(out_fd, buffer.get(), static_cast<std::size_t>(got), &error))
      return fail(CopyResult::kWriteFailed, error);
    offset += got;
    remaining -= got;
    result->loop_bytes += got;
    behind->written(got);
  }
}

}  // namespace

CopyResult copy_range_with(KernelCopy kernel_copy, int in_fd,
                           std::int64_t offset, std::int64_t length, int out_fd,
                           CopyOutput output) {
  CopyResult result;
  WriteBehind behind(out_fd, output);
  if (kernel_copy)
    copy_in_kernel(kernel_copy, in_fd, &offset, &length, out_fd, &behind,
                   &result);
  if (length > 0)
    copy_through_buffer(in_fd, offset, length, out_fd, &behind, &result);
  return result;
}

CopyResult copy_range(int in_fd, std::int64_t offset, std::int64_t length,
                      int out_fd, CopyOutput output,
                      std::int64_t out_position) {
  KernelCopy kernel_copy = system_kernel_copy();
  if (kernel_copy &&
      !copy_platform::kernel_copy_pays(offset, out_fd, out_position))
    kernel_copy = nullptr;
  return copy_range_with(kernel_copy, in_fd, offset, length, out_fd, output);
}

CopyResult copy_checked(const InputFile& input, std::int64_t offset,
                        std::int64_t length, int out_fd, CopyOutput output,
                        std::int64_t out_position) {
  CopyResult result =
      copy_range(input.fd.get(), offset, length, out_fd, output, out_position);
  if (result.status != CopyResult::kDone) return result;
  int error = 0;
  if (!input_unchanged(input, &error)) {
    result.status =
        error != 0 ? CopyResult::kReadFailed : CopyResult::kInputChanged;
    result.error = error;
  }
  return result;
}

CopyResult copy_to_end(const InputFile& input, std::int64_t offset, int out_fd,
                       CopyOutput output) {
  return copy_checked(input, offset, input.size - offset, out_fd, output);
}
