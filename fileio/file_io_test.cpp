/*
 * Tests of whole-file reading and writing and of AtomicFile. Each test works in its own TempDir.
 * CapturedReport catches what a call reports, so the tests compare the exact entry text and
 * whether the report stream was closed. Successes must leave the text empty and the stream open,
 * and failures must close it.
 */
#include "fileio/file_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "fileio/atomic_file.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

TEST(ReadWholeFile, ReadsEveryByte) {
  TempDir dir;
  // Compares the block byte for byte with what was written, not only its size.
  Bytes data = riff_bytes(70000);
  write_file(dir / "a.bin", data);
  CapturedReport report;
  std::optional<FileBlock> block =
      read_whole_file((dir / "a.bin").string(), report.stream);
  ASSERT_TRUE(block);
  ASSERT_EQ(block->size, 70000);
  EXPECT_EQ(Bytes(block->data.get(), block->data.get() + block->size), data);
  EXPECT_EQ(report.text(), "");
  EXPECT_FALSE(report.closed());
}

TEST(ReadWholeFile, AnEmptyFileIsAnEmptyBlock) {
  TempDir dir;
  write_file(dir / "empty", {});
  CapturedReport report;
  std::optional<FileBlock> block =
      read_whole_file((dir / "empty").string(), report.stream);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->size, 0);
  EXPECT_EQ(report.text(), "");
}

TEST(ReadWholeFile, ReportsUnreadablePathsAndClosesTheStream) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  // A missing path fails at the open with ENOENT, while a directory opens and fails at the read
  // with EISDIR, so the two entries carry different messages.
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
    CapturedReport report;
    EXPECT_FALSE(read_whole_file(c.path, report.stream));
    EXPECT_EQ(report.text(), c.entry);
    EXPECT_TRUE(report.closed());
  }
}

TEST(WriteWholeFile, WritesTheBlockAndNothingElse) {
  TempDir dir;
  write_file(dir / "out", riff_bytes(100));  // longer: must be truncated
  Bytes data = lip_bytes(10);
  CapturedReport report;
  EXPECT_TRUE(write_whole_file((dir / "out").string(), report.stream,
                               data.size(), data.data()));
  // Only the 10 new bytes may remain: none of the earlier 100 are left past them.
  EXPECT_EQ(read_file(dir / "out"), data);
  EXPECT_EQ(report.text(), "");
}

TEST(WriteWholeFile, AnEmptyBlockCreatesTheFileAndFails) {
  TempDir dir;
  CapturedReport report;
  unsigned char unused = 0;
  std::string path = (dir / "out").string();
  // A zero-length write is expected to fail with error_text(0), since no errno is set, yet to
  // leave an empty file behind.
  EXPECT_FALSE(write_whole_file(path, report.stream, 0, &unused));
  EXPECT_TRUE(fs::exists(dir / "out"));
  EXPECT_EQ(fs::file_size(dir / "out"), 0u);
  EXPECT_EQ(report.text(),
            system_entry("unable to write to file", path, error_text(0)));
  EXPECT_TRUE(report.closed());
}

TEST(WriteWholeFile, ReportsADirectoryThatDoesNotExist) {
  TempDir dir;
  CapturedReport report;
  Bytes data = lip_bytes(4);
  std::string path = (dir / "none" / "out").string();
  EXPECT_FALSE(write_whole_file(path, report.stream, data.size(), data.data()));
  // A missing parent folder fails at the open, before any write, with ENOENT.
  EXPECT_EQ(report.text(), system_entry("unable to open file for writing", path,
                                        error_text(ENOENT)));
  EXPECT_TRUE(report.closed());
}

TEST(AtomicFile, LeavesTheOldFileAndNoTraceWithoutACommit) {
  TempDir dir;
  Bytes old_data = lip_bytes(20);
  write_file(dir / "c.fuz", old_data);
  {
    // The AtomicFile is dropped at the end of this scope without commit.
    AtomicFile out;
    int error = 0;
    ASSERT_TRUE(out.open((dir / "c.fuz").string(), &error));
    Bytes data = riff_bytes(8);
    ASSERT_TRUE(out.write(data.data(), data.size(), &error));
    // While it is being written, a temporary sits beside the original, so the folder holds two
    // entries.
    EXPECT_EQ(list_dir(dir.path()).size(), 2u);
  }
  EXPECT_EQ(read_file(dir / "c.fuz"), old_data);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"c.fuz"});
}

TEST(AtomicFile, CommitReplacesKeepingPermissionsAndLinks) {
  // Skipped where the platform lacks symbolic links or POSIX modes.
  SKIP_WITHOUT_LINKS_AND_MODES();
  TempDir dir;
  fs::create_directory(dir / "real");
  write_file(dir / "real" / "c.fuz", lip_bytes(20));
  fs::permissions(dir / "real" / "c.fuz", fs::perms(0640));
  fs::create_symlink("real/c.fuz", dir / "link.fuz");
  Bytes data = riff_bytes(8);
  AtomicFile out;
  int error = 0;
  // Opened through the link, so the file replaced is the one the link leads to.
  ASSERT_TRUE(out.open((dir / "link.fuz").string(), &error));
  ASSERT_TRUE(out.write(data.data(), data.size(), &error));
  ASSERT_TRUE(out.close(&error));
  ASSERT_TRUE(out.commit(&error)) << error;
  // After commit the link is still a link, its target holds the new bytes with mode 0640 kept, and
  // no temporary is left in real.
  EXPECT_TRUE(fs::is_symlink(dir / "link.fuz"));
  EXPECT_EQ(read_file(dir / "real" / "c.fuz"), data);
  EXPECT_EQ(fs::status(dir / "real" / "c.fuz").permissions(), fs::perms(0640));
  EXPECT_EQ(list_dir(dir / "real"), std::vector<std::string>{"c.fuz"});
}

TEST(AtomicFile, ReportsADirectoryThatDoesNotExist) {
  TempDir dir;
  AtomicFile out;
  int error = 0;
  EXPECT_FALSE(out.open((dir / "none" / "c.fuz").string(), &error));
  // open reports the system's error number straight through *error.
  EXPECT_EQ(error, ENOENT);
}

}  // namespace
