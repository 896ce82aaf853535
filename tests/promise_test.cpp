// What the tool promises about the files around it whatever happens: a
// failure always leaves one whole entry somewhere the user sees it, never a
// piece of one and never in a file the run must leave alone, and no file
// put in the way (a pipe, a link made at the wrong moment, a folder that
// keeps what is written into it) can hold a run or cost a container.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

std::string entry(const std::string& text) {
  return "vostrel.exe - " + text + "\n";
}

testing::AssertionResult no_temporary_file(const fs::path& dir) {
  for (const std::string& name : list_dir(dir))
    if (name.rfind("vostrel-", 0) == 0)
      return testing::AssertionFailure() << name << " left in " << dir;
  return testing::AssertionSuccess();
}

// --- A log that is one of the run's own files -----------------------------

struct OwnLogCase {
  const char* name;
  const char* link;  // a link to errors.log: voice.fuz, voice.lip or none
  Args args;
  Bytes log;  // errors.log before the run, the container when named so
  std::string entry;
};

void PrintTo(const OwnLogCase& c, std::ostream* os) { *os << c.name; }

class OwnLog : public testing::TestWithParam<OwnLogCase> {};

// The entry would change a file that a failed run must leave as it was: it
// goes to standard error, and the file stays byte for byte.
TEST_P(OwnLog, ALogThatIsAFileOfTheRunGetsNoEntry) {
  const OwnLogCase& c = GetParam();
  if (c.link && !kHasLinksAndModes)
    GTEST_SKIP() << "symbolic links are not used on Windows";
  TempDir dir;
  bool dangling = c.log.empty();
  if (!dangling) write_file(dir / "errors.log", c.log);
  write_file(dir / "bad.xwm", bytes_of("RIFX-not-audio"));
  write_file(dir / "new.xwm", riff_bytes(20));
  write_file(dir / "empty.xwm", {});
  write_file(dir / "errors.lip", lip_bytes(3));
  if (dangling)
    fs::create_symlink("voice.fuz", dir / "errors.log");
  else if (c.link)
    fs::create_symlink("errors.log", dir / c.link);
  RunResult result = run_tool(dir.path(), c.args);
  EXPECT_EQ(result.status, 1);
  if (dangling)
    EXPECT_FALSE(fs::exists(dir / "voice.fuz"));
  else
    EXPECT_EQ(read_file(dir / "errors.log"), c.log);
  EXPECT_EQ(result.err, c.entry);
  EXPECT_TRUE(no_temporary_file(dir.path()));
}

const Bytes kOwnLogContainer = make_container(lip_bytes(8), riff_bytes(50));

INSTANTIATE_TEST_SUITE_P(
    Cases, OwnLog,
    testing::Values(
        OwnLogCase{"-i errors.log",
                   nullptr,
                   {"-i", "errors.log", "bad.xwm"},
                   kOwnLogContainer,
                   entry("file is not xwm format: bad.xwm")},
        OwnLogCase{"-i errors.log /l",
                   nullptr,
                   {"-i", "errors.log", "empty.xwm", "/l"},  // with errors.lip
                   kOwnLogContainer,
                   // Nothing but entries ever goes into the log, not even a
                   // container.
                   entry("output file would overwrite the error log: "
                         "errors.log")},
        // errors.log a link to a container that does not exist: opening the
        // log makes it, and the run takes it away again.
        OwnLogCase{"-i a container the log's link made",
                   "voice.fuz",
                   {"-i", "voice.fuz", "new.xwm"},
                   {},
                   system_entry("unable to open file for reading", "voice.fuz",
                                error_text(ENOENT))},
        OwnLogCase{"-e through a link",
                   "voice.fuz",
                   {"-e", "voice.fuz"},
                   bytes_of("earlier entries\n"),
                   entry("file is not FUZE format: voice.fuz")}));
// An extraction's lip file is written only after its audio, and is no file
// of the run before: see Extract.WritesTheAudioBeforeTheLipFileIsLookedAt.

#ifndef _WIN32

// --- Entries at a terminal ------------------------------------------------

struct TerminalCase {
  const char* name;
  Args args;
  int status;
  std::string log;  // also what the terminal shows
};

// Whoever typed the command sees why it failed, and the log keeps its
// entry exactly as a script reads it; a run that did its work shows nothing.
TEST(Terminal, ShowsTheEntryOfAFailedRunAsWellAsTheLog) {
  SKIP_WITHOUT_TERMINAL();
  if (running_under_wrapper())
    GTEST_SKIP() << "a wrapper may write to the terminal itself";
  const std::string missing = error_text(ENOENT);
  const TerminalCase cases[] = {
      {"a mistyped container",
       {"-e", "voise.fuz"},
       1,
       system_entry("unable to open file for reading", "voise.fuz", missing)},
      {"an unknown command", {"-h", "x"}, 1, entry("invalid command: -h")},
      {"a run that works", {"-e", "voice.fuz", "/l"}, 0, ""},
  };
  for (const TerminalCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "voice.fuz", make_container(lip_bytes(3), riff_bytes(9)));
    RunOptions options;
    options.err = Stream::kTerminal;
    RunResult result = run_tool(dir.path(), c.args, options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(read_log(dir.path()), c.log);
    std::string shown = result.err;
    // The terminal's own line discipline ends each line with CR LF.
    for (std::size_t at; (at = shown.find("\r\n")) != std::string::npos;)
      shown.replace(at, 2, "\n");
    EXPECT_EQ(shown, c.log);
  }
}

// A log that cannot be opened leaves scripts a bare status 2, but whoever
// typed the command is told why.
TEST(Terminal, ALogThatCannotBeOpenedIsExplainedThere) {
  SKIP_WITHOUT_TERMINAL();
  TempDir dir;
  fs::create_directory(dir / "errors.log");
  write_file(dir / "voice.fuz", make_container(lip_bytes(3), riff_bytes(9)));
  RunOptions options;
  options.err = Stream::kTerminal;
  RunResult result = run_tool(dir.path(), {"-e", "voice.fuz"}, options);
  EXPECT_EQ(result.status, 2);
  std::string shown = result.err;
  for (std::size_t at; (at = shown.find("\r\n")) != std::string::npos;)
    shown.replace(at, 2, "\n");
  EXPECT_EQ(shown, system_entry("unable to open file for writing", "errors.log",
                                error_text(EISDIR)));
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(fs::exists(dir / "voice.xwm"));
}

// --- Pipes where files are expected ---------------------------------------

// A log with nobody to read it ends the run at once, with status 2.
TEST(Pipes, ALogThatIsAPipeWithNoReaderEndsTheRun) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "errors.log").c_str(), 0644), 0);
  write_file(dir / "voice.fuz", make_container(lip_bytes(3), riff_bytes(9)));
  RunResult result = run_tool(dir.path(), {"-e", "voice.fuz"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(dir / "voice.xwm"));
}

// The run's looks at a name before opening it are made to miss (as if the
// file had been swapped right after them), so that only what is done with
// the open file decides: a pipe is refused, not waited on, and an output
// that turns out to be the container is refused before anything of it is
// cut. The trace shows that the file was opened, which only a missed look
// lets happen.
TEST(Races, WhatIsOpenedIsCheckedNotOnlyTheName) {
  SKIP_WITHOUT_STRACE();
  struct Case {
    const char* name;
    const char* path;   // the calls on this file are the ones traced
    const char* looks;  // which of their looks fail
    Args args;
    std::string opened;  // what the trace must show
    std::string log;
  } cases[] = {
      {"a container that is a pipe",
       "voice.fuz",
       "1..3",  // whether it is a folder, then the checks of an input
       {"-e", "voice.fuz"},
       "\"voice.fuz\", O_RDONLY",
       system_entry("unable to read file", "voice.fuz", error_text(EINVAL))},
      {"an output that is a link to the container",
       "out.xwm",
       "1..3+2",
       {"-e", "out.fuz"},
       "\"out.xwm\", O_WRONLY|O_CREAT",
       entry("output file would overwrite the container: out.xwm")},
  };
  Bytes container = make_container(lip_bytes(4), riff_bytes(64));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "voice.fuz").c_str(), 0644), 0);
    write_file(dir / "out.fuz", container);
    fs::create_symlink("out.fuz", dir / "out.xwm");
    // Ended past its time, as every run of a test is (without -f, strace
    // traces the tool alone).
    std::string command = "cd '" + dir.path().string() +
                          "' && timeout -s KILL " +
                          std::to_string(10 * kToolTimeLimitSeconds) +
                          " strace -qq -o trace -P " + c.path +
                          " -e inject=newfstatat:error=ENOENT:when=" + c.looks +
                          " " + tool_binary();
    for (const std::string& arg : c.args) command += " " + arg;
    int status = std::system((command + " 2>/dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(read_text(dir / "trace").find(c.opened), std::string::npos)
        << read_text(dir / "trace");
    EXPECT_EQ(read_log(dir.path()), c.log);
    EXPECT_EQ(read_file(dir / "out.fuz"), container);
  }
}

// --- Folders and disks that keep what is written --------------------------

// Fills the disk but for what the log already holds.
void fill_disk(const fs::path& path) {
  (void)std::system(
      ("dd if=/dev/zero of='" + path.string() + "' bs=4096 2>/dev/null")
          .c_str());
}

TEST(FullDisk, TheEntryIsWholeOnTheLogOrOnStandardError) {
  TempDir outer;
  fs::path dir = outer / "disk";
  fs::create_directory(dir);
  SmallDisk disk(dir, "size=1M");
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const std::string no_space = error_text(ENOSPC);

  // The new container does not fit beside the old one: once its temporary
  // file is gone, the entry does.
  Bytes container = make_container(lip_bytes(100), riff_bytes(300000));
  write_file(dir / "c.fuz", container);
  write_file(outer / "big.xwm", riff_bytes(900000));
  RunResult result = run_tool(dir, {"-i", "c.fuz", "../big.xwm"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_log(dir),
            system_entry("unable to write to file", "c.fuz", no_space));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(dir / "c.fuz"), container);
  EXPECT_TRUE(no_temporary_file(dir));

  // A log whose last page is nearly full on a full disk: the entry cannot
  // be appended whole, so none of it stays there and all of it goes to
  // standard error.
  std::string earlier(4061, 'x');
  earlier.back() = '\n';
  write_file(dir / "errors.log", bytes_of(earlier));
  fill_disk(dir / "filler");
  result = run_tool(dir, {"-e", "missing.fuz"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_text(dir / "errors.log"), earlier);
  EXPECT_EQ(result.err, system_entry("unable to open file for reading",
                                     "missing.fuz", error_text(ENOENT)));
}

// A folder that keeps every name written into it (append-only) would keep
// the temporary file too: it is refused before anything is written.
TEST(AppendOnlyFolder, IsRefusedBeforeAnythingIsWritten) {
  TempDir outer;
  fs::path dir = outer / "kept";
  fs::create_directory(dir);
  Bytes container = make_container(lip_bytes(5), riff_bytes(40));
  write_file(dir / "voice.fuz", container);
  write_file(dir / "voice.lip", lip_bytes(5));
  write_file(dir / "other.lip", lip_bytes(5));
  write_file(dir / "new.xwm", riff_bytes(80));
  write_file(dir / "errors.log", {});
  std::string folder = "'" + dir.string() + "'";
  if (getuid() != 0 ||
      std::system(("chattr +a " + folder + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "needs root and a file system with append-only folders";
  const std::string refused = error_text(EPERM);
  const struct {
    Args args;
    std::string log;
  } cases[] = {
      {{"-i", "voice.fuz", "new.xwm"},
       system_entry("unable to open file for writing", "voice.fuz", refused)},
      {{"-i", "voice.fuz", "new.xwm", "/l"},
       system_entry("unable to create file", "voice.fuz", refused)},
      // A new container too: its temporary file could not be renamed.
      {{"-i", "other.fuz", "new.xwm", "/l"},
       system_entry("unable to create file", "other.fuz", refused)},
  };
  for (const auto& c : cases) {
    RunResult result = run_tool(dir, c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_log(dir), c.log);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(dir / "voice.fuz"), container);
    EXPECT_TRUE(no_temporary_file(dir));
    write_file(dir / "errors.log", {});
  }
  (void)std::system(("chattr -a " + folder).c_str());
}

// A piece of an entry that a file-size limit cut short is taken back from
// the log, whatever the log held before (nothing at all included): the
// whole entry goes to standard error, and the next run's entry starts a
// line of its own.
TEST(FullDisk, NoPieceOfAnEntryStaysInTheLog) {
  const std::string missing = system_entry("unable to open file for reading",
                                           "missing.fuz", error_text(ENOENT));
  for (const std::string& earlier : {std::string(), std::string("earlier\n")}) {
    SCOPED_TRACE("a log of " + std::to_string(earlier.size()) + " bytes");
    TempDir dir;
    if (!earlier.empty()) write_file(dir / "errors.log", bytes_of(earlier));
    RunOptions options;
    options.file_size_limit = earlier.size() + 10;
    RunResult result = run_tool(dir.path(), {"-e", "missing.fuz"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_text(dir / "errors.log"), earlier);
    EXPECT_EQ(result.err, missing);
    run_tool(dir.path(), {"-e", "missing.fuz"});
    EXPECT_EQ(read_text(dir / "errors.log"), earlier + missing);
  }
}

// What file a name leads to is told by its file system and its number
// together: a file of another file system with the log's number, or with
// the number of an output the run wrote, is another file.
TEST(Identity, AFileOfAnotherFileSystemWithTheSameNumberIsAnotherFile) {
  TempDir dir;
  for (const char* folder : {"work", "t/a", "t/b"})
    fs::create_directories(dir / folder);
  SmallDisk work(dir / "work", "size=1M");
  SmallDisk a(dir / "t" / "a", "size=1M");
  SmallDisk b(dir / "t" / "b", "size=1M");
  if (!work.mounted() || !a.mounted() || !b.mounted())
    GTEST_SKIP() << "needs root to mount small file systems";
  // The first file made on each file system of its kind gets one number.
  write_file(dir / "work" / "errors.log", {});
  write_file(dir / "t" / "a" / "x.xwm", lip_bytes(3));
  write_file(dir / "t" / "b" / "y.xwm", lip_bytes(3));
  struct stat log {
  }, x{}, y{};
  ASSERT_EQ(stat((dir / "work" / "errors.log").c_str(), &log), 0);
  ASSERT_EQ(stat((dir / "t" / "a" / "x.xwm").c_str(), &x), 0);
  ASSERT_EQ(stat((dir / "t" / "b" / "y.xwm").c_str(), &y), 0);
  if (x.st_ino != log.st_ino || y.st_ino != log.st_ino)
    GTEST_SKIP() << "this system numbers the files of its file systems apart";
  write_file(dir / "t" / "a" / "x.fuz",
             make_container(lip_bytes(2), riff_bytes(30, 1)));
  write_file(dir / "t" / "b" / "y.fuz",
             make_container(lip_bytes(2), riff_bytes(40, 2)));
  // The output has the log's number; then, in a folder run, the second
  // output has the first one's.
  RunResult single =
      run_tool(dir / "work", {"-e", (dir / "t" / "a" / "x.fuz").string()});
  EXPECT_EQ(single.status, 0) << read_log(dir / "work");
  RunResult tree = run_tool(dir / "work", {"-e", (dir / "t").string()});
  EXPECT_EQ(tree.status, 0) << read_log(dir / "work");
  EXPECT_EQ(tree.out, "2 containers done, 0 failed\n");
  EXPECT_EQ(read_file(dir / "t" / "a" / "x.xwm"), riff_bytes(30, 1));
  EXPECT_EQ(read_file(dir / "t" / "b" / "y.xwm"), riff_bytes(40, 2));
  EXPECT_EQ(read_log(dir / "work"), "");
}

// --- errors.log reached through a link -------------------------------------

// A link in the folder t: its name, where it leads, and whether another
// user made it.
struct LogLink {
  const char* at;
  const char* target;
  bool others;
};

struct LogLinkCase {
  const char* name;
  std::vector<LogLink> links;
  Args args;
  const char* log;  // where the entry must be; null: nowhere (status 2)
  // Run by the other user, who made none of root's links.
  bool by_other_user = false;
};

void PrintTo(const LogLinkCase& c, std::ostream* os) { *os << c.name; }

class LogLinks : public testing::TestWithParam<LogLinkCase> {};

// A link at errors.log that another user made is never followed: in a
// folder both may write it would send this user's entries into any file it
// names, and make one where it leads nowhere. Such a log is one that cannot
// be opened. The user's own links (and root's) lead where they lead.
TEST_P(LogLinks, AnotherUsersLinkIsNeverFollowed) {
  if (getuid() != 0) GTEST_SKIP() << "making another user's link needs root";
  const LogLinkCase& c = GetParam();
  const std::string kSecret = "root's own\n";
  TempDir dir;
  // A folder every user may write, where the other user's links lie.
  fs::create_directory(dir / "t");
  fs::permissions(dir / "t", fs::perms::all);
  write_file(dir / "t" / "secret", bytes_of(kSecret));
  fs::permissions(dir / "t" / "secret",
                  fs::perms::owner_read | fs::perms::owner_write);
  write_file(dir / "t" / "a.fuz", make_container(lip_bytes(3), riff_bytes(9)));
  write_file(dir / "t" / "own", {});
  // A folder only root may enter, which another user's link may name.
  fs::create_directory(dir / "private");
  fs::permissions(dir / "private", fs::perms::owner_all);
  for (const LogLink& link : c.links) {
    fs::path at = dir / "t" / link.at;
    fs::create_symlink(link.target, at);
    if (link.others &&
        lchown(at.c_str(), unprivileged_uid(), unprivileged_uid()) != 0)
      throw std::runtime_error("cannot give the link to another user");
  }
  // Why a refused log was refused reaches only a terminal. Where none can be
  // had, everything else is checked all the same, and the tool must say
  // nothing on a standard error that is no terminal.
  const std::string no_terminal = why_no_terminal();
  RunOptions options;
  options.err = no_terminal.empty() ? Stream::kTerminal : Stream::kCaptured;
  if (c.by_other_user) {
    fs::permissions(dir / "t" / "own", fs::perms(0666));
    options.unprivileged = true;
  }
  RunResult result = run_tool(dir / "t", c.args, options);
  std::string shown = result.err;
  for (std::size_t at; (at = shown.find("\r\n")) != std::string::npos;)
    shown.replace(at, 2, "\n");
  EXPECT_EQ(read_text(dir / "t" / "secret"), kSecret);
  if (!c.log) {
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(shown, no_terminal.empty()
                         ? system_entry("unable to open file for writing",
                                        "errors.log",
                                        "it is a symbolic link another user "
                                        "made, which is not followed")
                         : "");
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(dir / "t" / "made"));
    EXPECT_FALSE(fs::exists(dir / "private" / "made"));
    EXPECT_FALSE(fs::exists(dir / "t" / "a.xwm"));
    if (!no_terminal.empty())
      GTEST_SKIP() << "what a terminal shows not checked: " << no_terminal;
    return;
  }
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_text(dir / c.log),
            system_entry("unable to open file for reading", "missing.fuz",
                         error_text(ENOENT)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogLinks,
    testing::Values(
        LogLinkCase{"another user's link to root's file",
                    {{"errors.log", "secret", true}},
                    {"-e", "missing.fuz"},
                    nullptr},
        LogLinkCase{"the same, a folder run",
                    {{"errors.log", "secret", true}},
                    {"-e", ".", "/l"},
                    nullptr},
        LogLinkCase{"another user's link that leads nowhere",
                    {{"errors.log", "made", true}},
                    {"-e", "missing.fuz"},
                    nullptr},
        LogLinkCase{
            "the user's own link to another user's link",
            {{"errors.log", "second", false}, {"second", "secret", true}},
            {"-e", "missing.fuz"},
            nullptr},
        LogLinkCase{
            "the user's own link through another user's link to a folder",
            {{"errors.log", "folder/made", false},
             {"folder", "../private", true}},
            {"-e", "missing.fuz"},
            nullptr},
        LogLinkCase{"the user's own link",
                    {{"errors.log", "own", false}},
                    {"-e", "missing.fuz"},
                    "t/own"},
        LogLinkCase{"root's link, for another user",
                    {{"errors.log", "own", false}},
                    {"-e", "missing.fuz"},
                    "t/own",
                    true},
        LogLinkCase{
            "the user's own link that leads nowhere, into another folder",
            {{"errors.log", "../made", false}},
            {"-e", "missing.fuz"},
            "made"}));

#endif

}  // namespace
