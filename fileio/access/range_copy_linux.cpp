#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fileio/access/file_io.h"
#include "fileio/access/range_copy.h"

namespace {

std::int64_t linux_copy_file_range(int in_fd, std::int64_t* in_offset,
                                   int out_fd, std::size_t length) {
  loff_t offset = *in_offset;
  ssize_t copied = retry_interrupted([&] {
    return copy_file_range(in_fd, &offset, out_fd, nullptr, length, 0);
  });
  *in_offset = offset;
  return copied;
}

}  // namespace

KernelCopy system_kernel_copy() { return linux_copy_file_range; }

namespace copy_platform {

std::int64_t write_behind_start(int fd) { return lseek(fd, 0, SEEK_CUR); }

void start_writing(int fd, std::int64_t offset, std::int64_t length) {
  (void)sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

// Between offsets that do not line up on a page the kernel copies partial
// pages one at a time, so those copies take the buffer; where they line up
// the kernel's copy is used (and on file systems that share blocks it is
// nearly free). bench/run.py times both paths on the same range. A pipe has
// no offset.
bool kernel_copy_pays(std::int64_t in_offset, int out_fd,
                      std::int64_t out_position) {
  const std::int64_t page = static_cast<std::int64_t>(page_size());
  off_t out_offset = out_position != kPositionUnknown
                         ? static_cast<off_t>(out_position)
                         : lseek(out_fd, 0, SEEK_CUR);
  return out_offset >= 0 && (in_offset - out_offset) % page == 0;
}

}  // namespace copy_platform
