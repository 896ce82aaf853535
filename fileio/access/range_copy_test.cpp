#include "fileio/access/range_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "fileio/access/file_io.h"
#include "fileio/walk/folder_walk.h"
#include "tests/test_support.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// No kernel copy here, so no offset decides a path: any size does.
std::int64_t page_size() { return 4096; }
const int kRead = _O_RDONLY | _O_BINARY;
const int kWrite = _O_WRONLY | _O_BINARY | _O_APPEND;
int open_fd(const fs::path& path, int flags) {
  return _wopen(path.c_str(), flags);
}
#else
std::int64_t page_size() { return sysconf(_SC_PAGESIZE); }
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
  const std::int64_t page = page_size();
  ASSERT_GT(page, 313);
  const std::int64_t kLength = kCopyBufferSize + 4000;
  Bytes input = riff_bytes(static_cast<std::size_t>(page + kLength + 1));
  write_file(dir / "in", input);
  for (std::int64_t offset : {page, std::int64_t{313}}) {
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
    bool lined_up = offset % page == 0;
    EXPECT_EQ(result.kernel_bytes,
              system_kernel_copy() && lined_up ? kLength : 0)
        << offset;
  }
}

// An output flushed later is copied by the kernel one write-behind stretch
// (8 MiB) at a time: each stretch goes on from where the one before ended,
// and the last, shorter one ends the range. Page-aligned offsets take the
// kernel's copy where there is one.
TEST(CopyRange, AnOutputFlushedLaterGetsEveryStretchInTurn) {
  TempDir dir;
  const std::int64_t page = page_size();
  const std::int64_t kStretch = std::int64_t{8} << 20;
  const std::int64_t kLength = 3 * kStretch + 4321;
  Bytes input = numbered_bytes(static_cast<std::size_t>(page + kLength));
  write_file(dir / "in", input);
  write_file(dir / "out", {});
  FileDescriptor in(open_fd(dir / "in", kRead));
  FileDescriptor out(open_fd(dir / "out", kWrite & ~O_APPEND));
  ASSERT_TRUE(in && out);
  CopyResult result = copy_range(in.get(), page, kLength, out.get(),
                                 CopyOutput::kFlushedLater, 0);
  ASSERT_EQ(result.status, CopyResult::kDone) << result.error;
  out.reset();
  EXPECT_EQ(result.kernel_bytes, system_kernel_copy() ? kLength : 0);
  EXPECT_EQ(result.kernel_bytes + result.loop_bytes, kLength);
  EXPECT_TRUE(read_file(dir / "out") ==
              Bytes(input.begin() + page, input.end()));
}

struct ChangeCase {
  const char* name;
  // Changes the input, of `size` bytes, after it was opened.
  void (*change)(const fs::path& path, std::uintmax_t size);
  CopyResult::Status status;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class CopyToEnd : public testing::TestWithParam<ChangeCase> {};

// An input that another program changes between the open and the end of
// the copy is found out, whichever path copies it: the size it had when it
// was opened is the one the copy must meet.
TEST_P(CopyToEnd, FindsAnInputThatChangedSinceItWasOpened) {
  const ChangeCase& c = GetParam();
  const std::size_t kSize = 3 * kCopyBufferSize / 2;
  Bytes data = riff_bytes(kSize);
  // Offsets on a page and off it: the kernel copy and the buffer.
  for (std::int64_t offset : {std::int64_t{0}, std::int64_t{313}}) {
    SCOPED_TRACE(offset);
    TempDir dir;
    write_file(dir / "in", data);
    write_file(dir / "out", {});
    InputFile input;
    GivenFolders folders;
    ASSERT_FALSE(
        open_input(folders.file_in_held_folder((dir / "in").string()), &input));
    c.change(dir / "in", kSize);
    FileDescriptor out(open_fd(dir / "out", kWrite));
    ASSERT_TRUE(out);
    CopyResult result = copy_to_end(input, offset, out.get());
    EXPECT_EQ(result.status, c.status) << result.error;
    if (c.status == CopyResult::kDone) {
      out.reset();
      EXPECT_TRUE(read_file(dir / "out") == slice(data, offset, kSize));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, CopyToEnd,
    testing::Values(ChangeCase{"unchanged",
                               [](const fs::path&, std::uintmax_t) {},
                               CopyResult::kDone},
                    ChangeCase{"grown_by_one_byte",
                               [](const fs::path& path, std::uintmax_t size) {
                                 fs::resize_file(path, size + 1);
                               },
                               CopyResult::kInputChanged},
                    ChangeCase{"grown_by_a_buffer",
                               [](const fs::path& path, std::uintmax_t size) {
                                 fs::resize_file(path, size + kCopyBufferSize);
                               },
                               CopyResult::kInputChanged},
                    ChangeCase{"shrunk_by_one_byte",
                               [](const fs::path& path, std::uintmax_t size) {
                                 fs::resize_file(path, size - 1);
                               },
                               CopyResult::kInputChanged},
                    ChangeCase{"shrunk_to_nothing",
                               [](const fs::path& path, std::uintmax_t) {
                                 fs::resize_file(path, 0);
                               },
                               CopyResult::kInputChanged}),
    [](const testing::TestParamInfo<ChangeCase>& info) {
      return std::string(info.param.name);
    });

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
