#include "fileio/range_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "fileio/file_io.h"
#include "tests/test_support.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
const int kRead = _O_RDONLY | _O_BINARY;
const int kWrite = _O_WRONLY | _O_BINARY | _O_APPEND;
int open_fd(const fs::path& path, int flags) {
  return _wopen(path.c_str(), flags);
}
#else
const int kRead = O_RDONLY;
const int kWrite = O_WRONLY | O_APPEND;
int open_fd(const fs::path& path, int flags) {
  return open(path.c_str(), flags);
}
#endif

// Stand-ins for the kernel copy, each behaving as some system or file
// system does. The ones that copy do so with plain calls, so that they run
// everywhere.
std::int64_t copy_some(int in_fd, std::int64_t* offset, int out_fd,
                       std::size_t length) {
  unsigned char buffer[4096];
  std::size_t want = length < sizeof buffer ? length : sizeof buffer;
  int error = 0;
  std::int64_t got = read_at(in_fd, buffer, want, *offset, &error);
  if (got <= 0) return got;
  if (!write_all(out_fd, buffer, static_cast<std::size_t>(got), &error))
    return -1;
  *offset += got;
  return got;
}
std::int64_t missing(int, std::int64_t*, int, std::size_t) {
  errno = ENOSYS;
  return -1;
}
// Copies the first 100000 bytes it is asked for, then refuses as a copy
// between file systems is refused.
std::int64_t stops_with_exdev(int in_fd, std::int64_t* offset, int out_fd,
                              std::size_t length) {
  static std::int64_t copied = 0;
  if (copied >= 100000) {
    copied = 0;
    errno = EXDEV;
    return -1;
  }
  std::int64_t got = copy_some(in_fd, offset, out_fd, length);
  if (got > 0) copied += got;
  return got;
}
// Answers 0 after the first call, as some file systems do instead of an
// error.
std::int64_t stops_with_zero(int in_fd, std::int64_t* offset, int out_fd,
                             std::size_t length) {
  static bool called = false;
  called = !called;
  return called ? copy_some(in_fd, offset, out_fd, length) : 0;
}

struct CopyCase {
  const char* name;
  KernelCopy kernel_copy;
  bool kernel_copies;  // at least one byte by the kernel copy
  bool loop_copies;    // at least one byte through the buffer
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class CopyRange : public testing::TestWithParam<CopyCase> {};

// A range larger than the buffer at an odd offset, appended after what the
// output already holds: every byte in place, whichever path took it.
TEST_P(CopyRange, CopiesTheRangeToTheEndOfTheOutput) {
  const CopyCase& c = GetParam();
  TempDir dir;
  Bytes input = riff_bytes(3 * kCopyBufferSize + 12345);
  write_file(dir / "in", input);
  Bytes prefix = lip_bytes(7);
  write_file(dir / "out", prefix);
  FileDescriptor in(open_fd(dir / "in", kRead));
  FileDescriptor out(open_fd(dir / "out", kWrite));
  ASSERT_TRUE(in && out);
  const std::int64_t kOffset = 313;
  const std::int64_t kLength = 2 * kCopyBufferSize + 999;
  CopyResult result =
      copy_range_with(c.kernel_copy, in.get(), kOffset, kLength, out.get());
  ASSERT_EQ(result.status, CopyResult::kDone) << result.error;
  out.reset();
  EXPECT_EQ(result.kernel_bytes + result.loop_bytes, kLength);
  EXPECT_EQ(result.kernel_bytes > 0, c.kernel_copies);
  EXPECT_EQ(result.loop_bytes > 0, c.loop_copies);
  Bytes expected = prefix;
  expected.insert(expected.end(), input.begin() + kOffset,
                  input.begin() + kOffset + kLength);
  EXPECT_TRUE(read_file(dir / "out") == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CopyRange,
    testing::Values(
        CopyCase{"buffer_only", nullptr, false, true},
        CopyCase{"kernel_copy_missing", missing, false, true},
        CopyCase{"kernel_copy_refuses_midway", stops_with_exdev, true, true},
        CopyCase{"kernel_copy_answers_zero", stops_with_zero, true, true},
        CopyCase{"kernel_copy_whole", copy_some, true, false}));

// The system's own copy: the kernel's where the two offsets line up on a
// page (on Linux), the buffer where they do not; every byte either way.
TEST(CopyRange, TheSystemCopyTakesThePathThatFitsTheOffsets) {
  TempDir dir;
  const std::int64_t kLength = kCopyBufferSize + 4000;
  Bytes input = riff_bytes(kCopyBufferSize + 8192);
  write_file(dir / "in", input);
  for (std::int64_t offset : {std::int64_t{4096}, std::int64_t{313}}) {
    write_file(dir / "out", {});
    FileDescriptor in(open_fd(dir / "in", kRead));
    FileDescriptor out(open_fd(dir / "out", kWrite & ~O_APPEND));
    ASSERT_TRUE(in && out);
    CopyResult result = copy_range(in.get(), offset, kLength, out.get());
    ASSERT_EQ(result.status, CopyResult::kDone) << result.error;
    out.reset();
    EXPECT_TRUE(read_file(dir / "out") ==
                Bytes(input.begin() + offset, input.begin() + offset + kLength))
        << offset;
    bool lined_up = offset % 4096 == 0;
    EXPECT_EQ(result.kernel_bytes,
              system_kernel_copy() && lined_up ? kLength : 0)
        << offset;
  }
}

TEST(CopyRange, TellsAShortInputAReadAndAWriteFailureApart) {
  TempDir dir;
  write_file(dir / "in", riff_bytes(5000));
  write_file(dir / "out", {});
  for (KernelCopy kernel_copy : {KernelCopy{nullptr}, system_kernel_copy()}) {
    FileDescriptor in(open_fd(dir / "in", kRead));
    FileDescriptor out(open_fd(dir / "out", kWrite));
    // Past the end of the input.
    CopyResult cut =
        copy_range_with(kernel_copy, in.get(), 1000, 4001, out.get());
    EXPECT_EQ(cut.status, CopyResult::kInputChanged);
    EXPECT_EQ(cut.kernel_bytes + cut.loop_bytes, 4000);
    // Reading from a descriptor open only for writing, and the reverse.
    CopyResult unreadable =
        copy_range_with(kernel_copy, out.get(), 0, 10, out.get());
    EXPECT_EQ(unreadable.status, CopyResult::kReadFailed);
    EXPECT_EQ(unreadable.error, EBADF);
    CopyResult unwritable =
        copy_range_with(kernel_copy, in.get(), 0, 10, in.get());
    EXPECT_EQ(unwritable.status, CopyResult::kWriteFailed);
    EXPECT_EQ(unwritable.error, EBADF);
  }
}

}  // namespace
