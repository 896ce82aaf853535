#include "fileio/access/file_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "fileio/access/range_copy.h"
#include "fileio/base/words.h"
#include "fileio/walk/folder_walk.h"
#include "tests/test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

// Every byte of a file, whatever its size.
TEST(ReadWholeFile, ReadsEveryByte) {
  Given given;
  TempDir dir;
  for (std::size_t size : {std::size_t{0}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    Bytes data = riff_bytes(size);
    write_file(dir / "a.bin", data);
    Bytes block;
    MaybeFailure failed =
        read_whole_file(given(dir / "a.bin"), kMaxFileSize, &block);
    ASSERT_FALSE(failed) << entry_text(*failed);
    EXPECT_EQ(block, data);
  }
}

// A file larger than the caller takes is refused before it is read.
TEST(ReadWholeFile, RefusesAFileLargerThanAsked) {
  Given given;
  TempDir dir;
  write_file(dir / "a.bin", riff_bytes(11));
  Bytes block;
  MaybeFailure failed = read_whole_file(given(dir / "a.bin"), 10, &block);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->what, What::kTooLarge);
  EXPECT_TRUE(block.empty());
  EXPECT_FALSE(read_whole_file(given(dir / "a.bin"), 11, &block));
  EXPECT_EQ(block, riff_bytes(11));
}

// One entry, naming the path as given.
TEST(ReadWholeFile, ReportsUnreadablePathsOnce) {
  Given given;
  TempDir dir;
  fs::create_directory(dir / "sub");
  struct Case {
    std::string path;
    std::string entry;
  } cases[] = {
      {(dir / "missing").string(),
       system_entry("unable to open file for reading",
                    (dir / "missing").string(), error_text(ENOENT))},
      {(dir / "sub").string(),
       system_entry("unable to read file", (dir / "sub").string(),
                    error_text(EISDIR))},
  };
  for (const Case& c : cases) {
    Bytes block;
    MaybeFailure failed = read_whole_file(given(c.path), kMaxFileSize, &block);
    ASSERT_TRUE(failed);
    EXPECT_EQ(entry_text(*failed), c.entry);
  }
}

#ifdef _WIN32
// Past MAX_PATH a path must take the \\?\ form of the very file it names:
// the system makes the full path, a UNC path becomes \\?\UNC\, and paths
// already in a long or device form stay as they are.
TEST(NativePath, LongPathsKeepNamingTheSameFile) {
  const std::string long_name(250, 'n');
  const std::wstring wide_long(250, L'n');
  wchar_t cwd[32768];
  DWORD length = GetCurrentDirectoryW(32768, cwd);
  ASSERT_GT(length, 0u);
  std::wstring here(cwd, length);
  if (here.back() != L'\\') here += L'\\';
  struct Case {
    std::string given;
    std::wstring expected;
  } cases[] = {
      {"voice.fuz", L"voice.fuz"},
      {"\\\\server\\share\\" + long_name + "\\voice.fuz",
       L"\\\\?\\UNC\\server\\share\\" + wide_long + L"\\voice.fuz"},
      {"//server/share/" + long_name + "/voice.fuz",
       L"\\\\?\\UNC\\server\\share\\" + wide_long + L"\\voice.fuz"},
      {"\\\\?\\Z:\\x", L"\\\\?\\Z:\\x"},
      {"\\\\?\\UNC\\server\\share\\x", L"\\\\?\\UNC\\server\\share\\x"},
      {"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
      {long_name + "/./a/../voice.fuz",
       L"\\\\?\\" + here + wide_long + L"\\voice.fuz"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(native_path(c.given).native(), c.expected) << c.given;
}

#endif

// An earlier file is written over and cut: whatever was written, and only
// that, is what the output holds once closed, whether the copy gave all the
// bytes the output was opened for or stopped short (a failed copy).
TEST(OpenOutput, HoldsWhatWasWrittenOnceClosedOrReportsOnce) {
  Given given;
  TempDir dir;
  struct Case {
    std::size_t announced;
    std::size_t written;
  } cases[] = {{0, 0}, {30, 30}, {150, 150}, {150, 30}, {100, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.announced) + " " + std::to_string(c.written));
    write_file(dir / "out", riff_bytes(100));
    OutputFile out;
    ASSERT_FALSE(open_output(given(dir / "out"), OutputGuard{},
                             static_cast<std::int64_t>(c.announced), &out));
    Bytes data = lip_bytes(c.written);
    int error = 0;
    ASSERT_TRUE(write_all(out.fd.get(), data.data(), data.size(), &error));
    ASSERT_TRUE(close_output(&out, c.written == c.announced, &error));
    EXPECT_EQ(read_file(dir / "out"), data);
  }

  std::string path = (dir / "none" / "out").string();
  OutputFile missing;
  MaybeFailure failed = open_output(given(path), OutputGuard{}, 0, &missing);
  ASSERT_TRUE(failed);
  EXPECT_EQ(entry_text(*failed), system_entry("unable to open file for writing",
                                              path, error_text(ENOENT)));
}

// The name may lead to the container by a link made after any check of the
// names: the open output is compared with the open input before it is cut.
TEST(OpenOutput, NeverEmptiesTheFileItIsToBeFilledFrom) {
  Given given;
  TempDir dir;
  Bytes container = make_container(lip_bytes(4), riff_bytes(40));
  write_file(dir / "c.fuz", container);
  fs::create_hard_link(dir / "c.fuz", dir / "c.xwm");
  InputFile input;
  ASSERT_FALSE(open_input(given(dir / "c.fuz"), &input));
  std::string path = (dir / "c.xwm").string();
  OutputFile out;
  OutputGuard guard;
  FileId container_id = input.stamp.id();
  guard.input = &container_id;
  MaybeFailure failed = open_output(given(path), guard, 0, &out);
  ASSERT_TRUE(failed);
  EXPECT_EQ(entry_text(*failed),
            "vostrel.exe - output file would overwrite the container: " + path +
                "\n");
  input.fd.reset();
  EXPECT_EQ(read_file(dir / "c.fuz"), container);
}

// Whatever is done to an input while it is copied, the copy says so: a file
// cut and grown back to its old size, or rewritten where it was already
// checked, has the size it had but not the bytes.
TEST(InputChanges, AnyWriteDuringTheCopyIsCaught) {
  Given given;
  struct Case {
    const char* name;
    void (*change)(const fs::path&);
    CopyResult::Status expected;
  } cases[] = {
      {"untouched", [](const fs::path&) {}, CopyResult::kDone},
      {"shrunk", [](const fs::path& p) { fs::resize_file(p, 5000); },
       CopyResult::kInputChanged},
      {"grown", [](const fs::path& p) { fs::resize_file(p, 10010); },
       CopyResult::kInputChanged},
      {"cut and grown back",
       [](const fs::path& p) {
         fs::resize_file(p, 4000);
         fs::resize_file(p, 10000);
       },
       CopyResult::kInputChanged},
      {"rewritten in place",
       [](const fs::path& p) {
         std::FILE* file = std::fopen(p.string().c_str(), "r+b");
         ASSERT_NE(file, nullptr);
         std::fputs("JUNK", file);
         std::fclose(file);
       },
       CopyResult::kInputChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path path = dir / "in.xwm";
    write_file(path, riff_bytes(10000));
    // Set in the past, so that a write within the clock's last tick still
    // moves it.
    fs::last_write_time(path,
                        fs::last_write_time(path) - std::chrono::hours(1));
    InputFile input;
    ASSERT_FALSE(open_input(given(path), &input));
    c.change(path);
    OutputFile out;
    ASSERT_FALSE(open_output(given(dir / "out"), OutputGuard{}, 0, &out));
    EXPECT_EQ(copy_to_end(input, 0, out.fd.get()).status, c.expected);
  }
}

}  // namespace
