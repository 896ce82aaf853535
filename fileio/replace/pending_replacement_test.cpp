#include "fileio/replace/pending_replacement.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fileio/walk/folder_walk.h"
#include "tests/test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

// The whole replacement as a single run makes it: moved into place, then the
// folder flushed, and the signals the move held let through again, as the
// run does once its file is durable (a test that went on holding them would
// hold them in every later test of this process).
bool commit(PendingReplacement& out, Cause* cause) {
  int error = 0;
  bool moved = out.move_into_place(cause);
  bool flushed = moved && out.flush_folder(&error);
  if (moved) release_termination_signals();
  if (moved && !flushed) *cause = error;
  return flushed;
}

// Opens a replacement of `file` as the single form of -i /l does: failures
// as their cause.
bool open_replacement(PendingReplacement& out, const FileRef& file,
                      Cause* cause) {
  MaybeFailure failed = out.open(file, OutputGuard{}, What::kCreate);
  if (failed && failed->cause) *cause = *failed->cause;
  return !failed;
}

#ifdef _WIN32
// A replacement's temporary file lies in the folder the container's full
// path names (a drive-relative name's folder is that drive's current
// folder, never its root), and both paths take the long form as soon as
// the longer, the temporary file's, would pass the plain limit.
TEST(ReplacePaths, TheTemporaryFileLiesBesideTheContainerAndFits) {
  wchar_t cwd[32768];
  DWORD length = GetCurrentDirectoryW(32768, cwd);
  ASSERT_GT(length, 2u);
  std::wstring here(cwd, length);
  if (here.back() != L'\\') here += L'\\';
  const std::wstring drive = here.substr(0, 2);  // "Z:"
  const std::wstring temp = L"vostrel-0123456789abcdef.tmp";
  // Names as long as still fit plainly, and one character more.
  std::size_t fits = 247 - here.size() - temp.size();
  std::wstring last_plain(fits, L'a');
  std::wstring first_long(fits + 1, L'a');
  struct Case {
    std::wstring given;
    std::wstring target;
    std::wstring temp;
  } cases[] = {
      {drive + L"c.fuz", here + L"c.fuz", here + temp},
      {L"c.fuz", here + L"c.fuz", here + temp},
      {last_plain, here + last_plain, here + temp},
      {first_long, L"\\\\?\\" + here + first_long, L"\\\\?\\" + here + temp},
  };
  for (const Case& c : cases) {
    ReplacePaths paths = replace_paths(c.given, temp);
    EXPECT_EQ(paths.target, c.target) << c.given.size();
    EXPECT_EQ(paths.temp, c.temp) << c.given.size();
  }
}
#endif

// Another program's file, put at the name while the new contents were
// written, is not lost to them: the commit fails and leaves it. It replaced
// the file that was read (error 0), or it is there where no file was
// (EEXIST), as when another name of the run's leads to the same file.
TEST(PendingReplacement, ACommitNeverReplacesAFileMadeMeanwhile) {
  Given given;
  struct Case {
    const char* name;
    bool existed;
    bool read;  // the new contents were built from the file there
    Cause cause;
  } cases[] = {
      {"a file read and replaced", true, true, Reason::kReplacedMeanwhile},
      {"a file replaced", true, false, Reason::kReplacedMeanwhile},
      {"a file made", false, false, EEXIST}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const FileRef target = given(dir / "c.fuz");
    InputFile read;
    if (c.existed) {
      write_file(dir / "c.fuz", lip_bytes(20));
      ASSERT_FALSE(open_input(target, &read));
    }
    PendingReplacement out;
    Cause cause;
    ASSERT_TRUE(open_replacement(out, target, &cause));
    if (c.read) {
      EXPECT_FALSE(out.expect(read.stamp.id(), true));
    }
    read.fd.reset();
    write_file(dir / "newcomer", riff_bytes(30));
    fs::rename(dir / "newcomer", dir / "c.fuz");
    Bytes data = riff_bytes(8);
    int error = 0;
    ASSERT_TRUE(out.write(data.data(), data.size(), &error));
    ASSERT_TRUE(out.flush(&error));
    EXPECT_FALSE(commit(out, &cause));
    EXPECT_EQ(cause, c.cause);
    out.discard();
    EXPECT_EQ(read_file(dir / "c.fuz"), riff_bytes(30));
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"c.fuz"});
  }
}

// What a caller saw at the name before the replacement was opened is held
// against what the opening found there, at once: a rebuild that saw no
// container must not replace one, nor one that saw a container another.
TEST(PendingReplacement, TheFileSeenBeforeMustBeTheOneFound) {
  Given given;
  struct Case {
    const char* name;
    bool seen;     // a file was seen at the name before the opening
    bool swapped;  // and another took its place before the opening
    bool there;    // a file is there when the replacement opens
    Cause expected;
  } cases[] = {
      {"the file seen is there", true, false, true, Cause()},
      {"nothing seen, nothing there", false, false, false, Cause()},
      {"another file took its place", true, true, true,
       Reason::kReplacedMeanwhile},
      {"the file seen is gone", true, false, false, Reason::kReplacedMeanwhile},
      {"nothing seen, a file there", false, false, true, EEXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const FileRef target = given(dir / "c.fuz");
    std::optional<FileId> seen;
    if (c.seen) {
      write_file(dir / "c.fuz", lip_bytes(20));
      InputFile read;
      ASSERT_FALSE(open_input(target, &read));
      seen = read.stamp.id();
      // Let go of, as Windows renames over no open file. The other file is
      // made while the one seen still has its number: it gets another.
      read.fd.reset();
      if (c.swapped) {
        write_file(dir / "other", lip_bytes(21));
        fs::rename(dir / "other", dir / "c.fuz");
      }
      if (!c.there) fs::remove(dir / "c.fuz");
      PendingReplacement out;
      Cause cause;
      ASSERT_TRUE(open_replacement(out, target, &cause));
      EXPECT_EQ(out.expect(seen, false), c.expected);
      continue;
    }
    if (c.there) write_file(dir / "c.fuz", lip_bytes(20));
    PendingReplacement out;
    Cause cause;
    ASSERT_TRUE(open_replacement(out, target, &cause));
    EXPECT_EQ(out.expect(seen, false), c.expected);
  }
}

TEST(PendingReplacement, LeavesTheOldFileAndNoTraceWithoutACommit) {
  Given given;
  TempDir dir;
  Bytes old_data = lip_bytes(20);
  write_file(dir / "c.fuz", old_data);
  {
    PendingReplacement out;
    Cause cause;
    ASSERT_TRUE(open_replacement(out, given(dir / "c.fuz"), &cause));
    Bytes data = riff_bytes(8);
    int error = 0;
    ASSERT_TRUE(out.write(data.data(), data.size(), &error));
    EXPECT_EQ(list_dir(dir.path()).size(), 2u);
  }
  EXPECT_EQ(read_file(dir / "c.fuz"), old_data);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"c.fuz"});
}

TEST(PendingReplacement, CommitReplacesKeepingPermissionsAndLinks) {
  Given given;
  SKIP_WITHOUT_LINKS_AND_MODES();
  TempDir dir;
  fs::create_directory(dir / "real");
  write_file(dir / "real" / "c.fuz", lip_bytes(20));
  fs::permissions(dir / "real" / "c.fuz", fs::perms(0640));
  fs::create_symlink("real/c.fuz", dir / "link.fuz");
  Bytes data = riff_bytes(8);
  PendingReplacement out;
  Cause cause;
  ASSERT_TRUE(open_replacement(out, given(dir / "link.fuz"), &cause));
  int error = 0;
  ASSERT_TRUE(out.write(data.data(), data.size(), &error));
  ASSERT_TRUE(out.flush(&error));
  ASSERT_TRUE(commit(out, &cause)) << cause_text(cause);
  EXPECT_TRUE(fs::is_symlink(dir / "link.fuz"));
  EXPECT_EQ(read_file(dir / "real" / "c.fuz"), data);
  EXPECT_EQ(fs::status(dir / "real" / "c.fuz").permissions(), fs::perms(0640));
  EXPECT_EQ(list_dir(dir / "real"), std::vector<std::string>{"c.fuz"});
}

TEST(PendingReplacement, TheTemporaryFileIsPrivateUntilTheCommit) {
  Given given;
  SKIP_WITHOUT_LINKS_AND_MODES();
  TempDir dir;
  write_file(dir / "c.fuz", lip_bytes(20));
  fs::permissions(dir / "c.fuz", fs::perms(0644));
  PendingReplacement out;
  Cause cause;
  ASSERT_TRUE(open_replacement(out, given(dir / "c.fuz"), &cause));
  std::vector<std::string> names = list_dir(dir.path());
  ASSERT_EQ(names.size(), 2u) << "no temporary file, or more than one";
  for (const std::string& name : names) {
    if (name != "c.fuz") {
      EXPECT_EQ(name.rfind("vostrel-", 0), 0u) << name;
      EXPECT_EQ(fs::status(dir / name).permissions(), fs::perms(0600)) << name;
    }
  }
  Bytes data = riff_bytes(8);
  int error = 0;
  ASSERT_TRUE(out.write(data.data(), data.size(), &error));
  ASSERT_TRUE(out.flush(&error));
  ASSERT_TRUE(commit(out, &cause));
  EXPECT_EQ(fs::status(dir / "c.fuz").permissions(), fs::perms(0644));
}

#ifndef _WIN32
// The process's umask for the life of one test, restored afterwards.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};
#endif

// rw-rw-rw- less the umask, as for any file a program makes, not the
// temporary file's private bits.
TEST(PendingReplacement, ANewFileGetsTheDefaultPermissions) {
  Given given;
  SKIP_WITHOUT_LINKS_AND_MODES();
#ifndef _WIN32
  ScopedUmask mask(027);
  TempDir dir;
  PendingReplacement out;
  Cause cause;
  ASSERT_TRUE(open_replacement(out, given(dir / "new.fuz"), &cause));
  Bytes data = riff_bytes(8);
  int error = 0;
  ASSERT_TRUE(out.write(data.data(), data.size(), &error));
  ASSERT_TRUE(out.flush(&error));
  ASSERT_TRUE(commit(out, &cause));
  EXPECT_EQ(read_file(dir / "new.fuz"), data);
  EXPECT_EQ(fs::status(dir / "new.fuz").permissions(), fs::perms(0640));
#endif
}

TEST(PendingReplacement, RefusesWhatItMustNotReplace) {
  Given given;
  TempDir dir;
  fs::create_directory(dir / "sub");
  struct Case {
    std::string name;
    int error;
  };
  std::vector<Case> cases = {{"none/c.fuz", ENOENT}, {"sub", EISDIR}};
  if (kHasLinksAndModes) {
    fs::create_symlink("self.fuz", dir / "self.fuz");
    fs::create_symlink("b.fuz", dir / "a.fuz");
    fs::create_symlink("a.fuz", dir / "b.fuz");
    cases.push_back({"self.fuz", ELOOP});
    cases.push_back({"a.fuz", ELOOP});
    cases.push_back({"sub/", EISDIR});
    // Only a folder is named so, and none is made.
    cases.push_back({"nothing.fuz/", ENOENT});
  }
  for (const Case& c : cases) {
    PendingReplacement out;
    Cause cause;
    EXPECT_FALSE(open_replacement(out, given(dir / c.name), &cause)) << c.name;
    EXPECT_EQ(cause, Cause(c.error)) << c.name;
  }
  std::vector<std::string> left = list_dir(dir.path());
  for (const std::string& name : left)
    EXPECT_EQ(name.find("vostrel-"), std::string::npos) << name;
}

}  // namespace
