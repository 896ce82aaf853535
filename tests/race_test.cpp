// What another program does to the files while the tool works on them, and
// signals that come in the middle of a copy: each race is made certain by
// stopping the tool at one of its own calls (through strace) while the
// change is made, or by a signal delivered at that call.
//
// strace is a Linux tool: on Windows this file holds no test.
#ifndef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

void put(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
}

// A command line as a user types it.
Args words_of(const std::string& line) {
  std::istringstream in(line);
  Args args;
  for (std::string word; in >> word;) args.push_back(word);
  return args;
}

// How another program changes a file the tool reads.
enum class Change : std::uint8_t {
  kGrown,      // a byte appended
  kRewritten,  // a byte of the audio written over, the size kept
  // The same, then its modification time set back to what it was (as
  // `touch -r` does): only the change time, which no program can set, moves.
  kRewrittenTimeSetBack,
};

// Changes the file as `change` says: either way the file's size, its
// modification time or at least its change time moves.
bool change_file(const fs::path& path, Change change) {
  struct stat before {};
  if (stat(path.c_str(), &before) != 0) return false;
  std::FILE* file =
      std::fopen(path.c_str(), change == Change::kGrown ? "ab" : "r+b");
  if (!file) return false;
  bool written = change == Change::kGrown
                     ? std::fputc('x', file) != EOF
                     : std::fseek(file, 40, SEEK_SET) == 0 &&
                           std::fputc(0x5a, file) != EOF;
  if (std::fclose(file) != 0 || !written) return false;
  if (change != Change::kRewrittenTimeSetBack) return true;
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  struct stat after {};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 &&
         stat(path.c_str(), &after) == 0 && after.st_size == before.st_size &&
         after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
         after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

testing::AssertionResult no_temporary_file(const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().rfind("vostrel-", 0) == 0)
      return testing::AssertionFailure() << e.path() << " left behind";
  return testing::AssertionSuccess();
}

// Another program moves its own container to a name that an insertion is
// replacing (or making): while the new one is flushed, right before the
// move, or (-i /l without its lip file) between the look at the old
// container's lip data and the replacement's start. That container stays, and
// the insertion fails with its entry; in a folder run only that container
// fails.
TEST(Meanwhile, AFilePutAtTheNameIsNeverLost) {
  SKIP_WITHOUT_STRACE();
  const Bytes old_container = make_container({}, riff_bytes(30));
  const Bytes newcomer = make_container(lip_bytes(6), riff_bytes(70, 9));
  const std::string put_there =
      "another program put a file in its place "
      "meanwhile";
  // Where the tool is stopped, right after the call: its first flush (the
  // new containers written, none moved); its last look at the name before
  // the move (the replacement looks with the file's birth: its look when
  // it begins, then this one); the lip data's read of the old container's
  // header, or its open where none is there, before the replacement
  // begins.
  const StopAt flush{"fsync", 1, {}, {}};
  const std::string no_lip_file = system_entry(
      "unable to open file for reading", "a.lip", error_text(ENOENT));
  const StopAt move_i{"statx", 2, {"a.fuz"}, {}};
  const StopAt move_l{"statx", 2, {"a.fuz"}, {}};
  const StopAt move_tree{"statx", 2, {"a.fuz"}, {}};
  const StopAt lip_look{"pread64", 1, {"a.fuz"}, {}};
  const StopAt lip_look_none{"openat", 1, {"a.fuz"}, {}};
  struct Case {
    const char* name;
    const char* command;
    bool existed;  // a container at the name before the run
    bool lip_files;
    StopAt stop;
    const char* at;  // the name the other program moves its container to
    std::string log;
    std::string out;
    std::string err = "";  // the lip file's message, where it could not be read
  } cases[] = {
      {"-i /l", "-i a.fuz new.xwm /l", true, true, flush, "a.fuz",
       system_entry("unable to replace file", "a.fuz", put_there), ""},
      {"-i", "-i a.fuz new.xwm", true, true, flush, "a.fuz",
       entry("file changed while it was being read: a.fuz"), ""},
      {"-i /l, no container yet", "-i a.fuz new.xwm /l", false, true, flush,
       "a.fuz",
       system_entry("unable to create file", "a.fuz", error_text(EEXIST)), ""},
      {"-i /l, at the move", "-i a.fuz new.xwm /l", true, true, move_l, "a.fuz",
       system_entry("unable to replace file", "a.fuz", put_there), ""},
      {"-i, at the move", "-i a.fuz new.xwm", true, true, move_i, "a.fuz",
       entry("file changed while it was being read: a.fuz"), ""},
      {"-i /l without a lip file", "-i a.fuz new.xwm /l", true, false, lip_look,
       "a.fuz", system_entry("unable to replace file", "a.fuz", put_there), "",
       no_lip_file},
      {"-i /l without a lip file, no container yet", "-i a.fuz new.xwm /l",
       false, false, lip_look_none, "a.fuz",
       system_entry("unable to create file", "a.fuz", error_text(EEXIST)), "",
       no_lip_file},
      {"a folder run, -i /l", "-i t x /l", true, true, flush, "t/a.fuz",
       system_entry("unable to replace file", "t/a.fuz", put_there),
       summary(1, 1)},
      {"a folder run, -i", "-i t x", true, true, flush, "t/a.fuz",
       entry("file changed while it was being read: t/a.fuz"), summary(1, 1)},
      {"a folder run, -i /l, at the move", "-i t x /l", true, true, move_tree,
       "t/a.fuz", system_entry("unable to replace file", "t/a.fuz", put_there),
       summary(1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const char* folder : {"", "t/"}) {
      if (c.existed) put(dir / (std::string(folder) + "a.fuz"), old_container);
      put(dir / (std::string(folder) + "b.fuz"), old_container);
      if (!c.lip_files) continue;
      put(dir / (std::string(folder) + "a.lip"), lip_bytes(4));
      put(dir / (std::string(folder) + "b.lip"), lip_bytes(4));
    }
    put(dir / "new.xwm", riff_bytes(50, 1));
    put(dir / "x" / "a.xwm", riff_bytes(50, 1));
    put(dir / "x" / "b.xwm", riff_bytes(50, 2));
    put(dir / "newcomer", newcomer);
    RunOptions options;
    options.stop_at = c.stop;
    options.stop_at->while_stopped = [&dir, &c] {
      fs::rename(dir / "newcomer", dir / c.at);
    };
    RunResult result = run_tool(dir.path(), words_of(c.command), options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_log(dir.path()), c.log);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(read_file(dir / c.at), newcomer);
    // The other container of a folder run is done: rebuilt from its lip
    // file, or its own header and lip block kept.
    bool rebuilt = std::string(c.command).find("/l") != std::string::npos;
    if (std::string(c.at) == "t/a.fuz") {
      EXPECT_EQ(read_file(dir / "t" / "b.fuz"),
                rebuilt ? make_container(lip_bytes(4), riff_bytes(50, 2))
                        : make_container({}, riff_bytes(50, 2)));
    }
    EXPECT_TRUE(no_temporary_file(dir.path()));
  }
}

// Another program moves the container away and puts at its name a link to
// it, before the replacement's last look at the name or between that look
// and the exchange: the link is not the file the run read, though it leads
// there. The run fails for that container, the link stays a link and the
// container keeps its bytes under its new name.
TEST(Meanwhile, ALinkToTheContainerPutAtItsNameIsNotTakenForIt) {
  SKIP_WITHOUT_STRACE();
  const Bytes old_container = make_container(lip_bytes(4), riff_bytes(30));
  const std::string put_there =
      "another program put a file in its place meanwhile";
  // Right after the new container's flush, or after the replacement's
  // second look at the name, its last before the exchange.
  const StopAt flush{"fsync", 1, {}, {}};
  const StopAt last_look{"statx", 2, {"a.fuz"}, {}};
  struct Case {
    const char* name;
    const char* command;
    const char* folder;  // the container's
    StopAt stop;
    std::string log;
    std::string out;
  } cases[] = {
      {"-i, before the last look", "-i a.fuz new.xwm", "", flush,
       entry("file changed while it was being read: a.fuz"), ""},
      {"-i, after the last look", "-i a.fuz new.xwm", "", last_look,
       entry("file changed while it was being read: a.fuz"), ""},
      {"-i /l, before the last look", "-i a.fuz new.xwm /l", "", flush,
       system_entry("unable to replace file", "a.fuz", put_there), ""},
      {"-i /l, after the last look", "-i a.fuz new.xwm /l", "", last_look,
       system_entry("unable to replace file", "a.fuz", put_there), ""},
      {"a folder run, after the last look", "-i t x /l", "t/", last_look,
       system_entry("unable to replace file", "t/a.fuz", put_there),
       summary(0, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir / c.folder;
    put(folder / "a.fuz", old_container);
    put(folder / "a.lip", lip_bytes(4));
    put(dir / "new.xwm", riff_bytes(50, 1));
    put(dir / "x" / "a.xwm", riff_bytes(50, 1));
    RunOptions options;
    options.stop_at = c.stop;
    options.stop_at->while_stopped = [&folder] {
      fs::rename(folder / "a.fuz", folder / "kept.fuz");
      fs::create_symlink("kept.fuz", folder / "a.fuz");
    };
    RunResult result = run_tool(dir.path(), words_of(c.command), options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_log(dir.path()), c.log);
    EXPECT_EQ(result.out, c.out);
    EXPECT_TRUE(fs::is_symlink(folder / "a.fuz"));
    EXPECT_EQ(read_file(folder / "kept.fuz"), old_container);
    EXPECT_TRUE(no_temporary_file(dir.path()));
  }
}

// The names in `folder` of the tool's temporary files.
std::vector<std::string> temporary_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const std::string& name : list_dir(folder))
    if (name.rfind("vostrel-", 0) == 0) names.push_back(name);
  return names;
}

// Another program's files around the exchange of a new container with the
// old one: one put at the container's name before it, which then comes out
// and cannot go back (the exchange back fails); one put at the name between
// the exchange and the exchange back, which then comes out in its stead;
// one renamed to the temporary file's name before the cleanup removes it.
// None of them is ever removed: each stays where it was found, and the
// entry or a notice names the temporary name it is under.
TEST(Meanwhile, WhatComesOutOfAnExchangeIsRemovedOnlyWhenItIsTheRunsOwn) {
  SKIP_WITHOUT_STRACE();
  const Bytes old_container = make_container(lip_bytes(4), riff_bytes(30));
  const Bytes new_container = make_container(lip_bytes(4), riff_bytes(50, 1));
  const Bytes newcomer = make_container(lip_bytes(6), riff_bytes(70, 9));
  const Bytes other = bytes_of("another program's own file\n");
  const std::string put_there =
      "another program put a file in its place meanwhile";
  enum Change {
    kBeforeTheExchange,  // newcomer to the name; the exchange back fails
    // newcomer to the temporary name, as if it had come out of the
    // exchange, and other to the name before the exchange back
    kBetweenExchanges,
    kBeforeTheRemoval,  // newcomer to the name, other to the temporary name
  };
  // Where the tool is stopped, right after the call: the replacement's
  // second look at the name, its last before the exchange; the exchange;
  // the new container's flush, before the last look.
  const StopAt last_look{"statx", 2, {"a.fuz"}, {}};
  const StopAt flush{"fsync", 1, {}, {}};
  StopAt failing_back = last_look;
  failing_back.fault = "renameat2:error=EIO:when=2";
  const StopAt exchange{"renameat2", 1, {"a.fuz"}, {}};
  struct Case {
    const char* name;
    const char* command;
    const char* folder;  // the container's
    Change change;
    StopAt stop;
  } cases[] = {
      {"-i /l, the exchange back fails", "-i a.fuz new.xwm /l", "",
       kBeforeTheExchange, failing_back},
      {"-i, the exchange back fails", "-i a.fuz new.xwm", "",
       kBeforeTheExchange, failing_back},
      {"a folder run, the exchange back fails", "-i t x /l", "t/",
       kBeforeTheExchange, failing_back},
      {"-i /l, a file at the name before the exchange back",
       "-i a.fuz new.xwm /l", "", kBetweenExchanges, exchange},
      {"-i, a file at the name before the exchange back", "-i a.fuz new.xwm",
       "", kBetweenExchanges, exchange},
      {"-i /l, a file at the temporary name", "-i a.fuz new.xwm /l", "",
       kBeforeTheRemoval, flush},
      {"-i, a file at the temporary name", "-i a.fuz new.xwm", "",
       kBeforeTheRemoval, flush},
      {"a folder run, a file at the temporary name", "-i t x /l", "t/",
       kBeforeTheRemoval, flush},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = c.folder;
    fs::path container_folder = dir / folder;
    put(dir / (folder + "a.fuz"), old_container);
    put(dir / (folder + "a.lip"), lip_bytes(4));
    put(dir / "new.xwm", riff_bytes(50, 1));
    put(dir / "x" / "a.xwm", riff_bytes(50, 1));
    put(dir / "newcomer", newcomer);
    put(dir / "other", other);
    RunOptions options;
    options.stop_at = c.stop;
    options.stop_at->while_stopped = [&] {
      std::vector<std::string> temporary = temporary_names(container_folder);
      ASSERT_EQ(temporary.size(), 1u);
      fs::path at_name = container_folder / "a.fuz";
      fs::path at_temporary = container_folder / temporary[0];
      if (c.change == kBeforeTheExchange) {
        fs::rename(dir / "newcomer", at_name);
      } else if (c.change == kBetweenExchanges) {
        fs::rename(dir / "newcomer", at_temporary);
        fs::rename(dir / "other", at_name);
      } else {
        fs::rename(dir / "newcomer", at_name);
        fs::rename(dir / "other", at_temporary);
      }
    };
    RunResult result = run_tool(dir.path(), words_of(c.command), options);
    EXPECT_EQ(result.status, 1);
    std::vector<std::string> temporary = temporary_names(container_folder);
    if (temporary.size() != 1u) {
      ADD_FAILURE() << "the file found is not kept";
      continue;
    }
    const std::string kept = (folder.empty() ? "./" : folder) + temporary[0];
    const std::string shown = folder + "a.fuz";
    const bool read = std::string(c.command).find("/l") == std::string::npos;
    const std::string what = read ? "file changed while it was being read"
                                  : "unable to replace file";
    if (c.change == kBeforeTheRemoval) {
      EXPECT_EQ(read_log(dir.path()),
                read ? entry(what + ": " + shown)
                     : system_entry(what, shown, put_there));
      EXPECT_EQ(result.err,
                system_entry("unable to remove temporary file", kept,
                             "it holds a file the run did not make, which is "
                             "left as it is"));
    } else {
      EXPECT_EQ(
          read_log(dir.path()),
          system_entry(what, shown, put_there + ", which is kept as " + kept));
      EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(result.out, folder.empty() ? "" : summary(0, 1));
    if (c.change == kBeforeTheExchange) {
      // The new container went in and stays: what came out is kept.
      EXPECT_EQ(read_file(container_folder / "a.fuz"), new_container);
      EXPECT_EQ(read_file(container_folder / temporary[0]), newcomer);
    } else {
      EXPECT_EQ(read_file(container_folder / "a.fuz"), newcomer);
      EXPECT_EQ(read_file(container_folder / temporary[0]), other);
    }
  }
}

// A signal that ends the run while it waits to name, on a standard error
// nobody reads (a pager left paused, then Ctrl-C), the file another program
// renamed to the temporary name: that file is not the run's to remove, in a
// single run and in a folder run alike.
TEST(Meanwhile, ASignalWhileAFileAtTheTemporaryNameIsNamedLeavesIt) {
  SKIP_WITHOUT_STRACE();
  const Bytes newcomer = make_container(lip_bytes(6), riff_bytes(70, 9));
  const Bytes other = bytes_of("another program's own file\n");
  struct Case {
    const char* command;
    const char* folder;  // the container's
  } cases[] = {{"-i a.fuz new.xwm", ""}, {"-i t x /l", "t/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    TempDir dir;
    const std::string folder = c.folder;
    fs::path container_folder = dir / folder;
    put(dir / (folder + "a.fuz"), make_container(lip_bytes(4), riff_bytes(30)));
    put(dir / (folder + "a.lip"), lip_bytes(4));
    put(dir / "new.xwm", riff_bytes(50, 1));
    put(dir / "x" / "a.xwm", riff_bytes(50, 1));
    put(dir / "newcomer", newcomer);
    put(dir / "other", other);
    fs::path kept;
    RunOptions options;
    options.err = Stream::kFullPipe;
    // Stopped at the new container's flush; the signal comes at the second
    // wait for standard error, the one that lets signals through.
    options.stop_at = StopAt{"fsync", 1, {}, {}};
    options.stop_at->fault = "poll:signal=SIGTERM:when=2";
    options.stop_at->while_stopped = [&] {
      std::vector<std::string> temporary = temporary_names(container_folder);
      ASSERT_EQ(temporary.size(), 1u);
      kept = container_folder / temporary[0];
      fs::rename(dir / "newcomer", container_folder / "a.fuz");
      fs::rename(dir / "other", kept);
    };
    RunResult result = run_tool(dir.path(), words_of(c.command), options);
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_EQ(read_file(container_folder / "a.fuz"), newcomer);
    ASSERT_FALSE(kept.empty());
    ASSERT_TRUE(fs::exists(kept)) << "another program's file was removed";
    EXPECT_EQ(read_file(kept), other);
  }
}

// SIGKILL right after the exchange leaves the new container at its name and
// the old one under the temporary file's name. A folder run over the tree
// later names every such file on standard error and in its summary, and
// leaves it as it is, as it does another run's temporary file; a name that
// only looks like one is no concern of the run's.
TEST(Meanwhile, AFolderRunNamesTheTemporaryFilesOfOtherRunsAndKeepsThem) {
  SKIP_WITHOUT_STRACE();
  const Bytes old_container = make_container(lip_bytes(4), riff_bytes(30));
  const Bytes new_container = make_container(lip_bytes(4), riff_bytes(50, 1));
  const std::string kept_name = "vostrel-0123456789abcdef.tmp";
  const Bytes kept = bytes_of("a replacement in flight\n");
  auto notice = [](const std::string& path) {
    return entry("temporary file of another run, left as it is: " + path);
  };
  auto with_temporary_files = [](std::string line, const char* counted) {
    line.pop_back();
    return line + ", " + counted + " left alone\n";
  };
  TempDir dir;
  put(dir / "t" / "a.fuz", old_container);
  put(dir / "t" / "a.lip", lip_bytes(4));
  put(dir / "x" / "a.xwm", riff_bytes(50, 1));
  RunOptions options;
  options.stop_at = StopAt{"renameat2", 1, {"a.fuz"}, {}, SIGKILL};
  RunResult killed = run_tool(dir.path(), words_of("-i t x /l"), options);
  EXPECT_EQ(killed.signal, SIGKILL);
  std::vector<std::string> leftovers = temporary_names(dir / "t");
  ASSERT_EQ(leftovers.size(), 1u);
  const std::string leftover = leftovers[0];
  EXPECT_EQ(read_file(dir / "t" / "a.fuz"), new_container);
  EXPECT_EQ(read_file(dir / "t" / leftover), old_container);
  // Another run's file in flight, and names that only look like one.
  put(dir / "t" / "u" / kept_name, kept);
  put(dir / "t" / "vostrel-0123456789ABCDEF.tmp", kept);
  put(dir / "t" / "vostrel-0123.tmp", kept);
  const std::string listed_first = "t/" + leftover < "t/u/" + kept_name
                                       ? "t/" + leftover
                                       : "t/u/" + kept_name;
  const std::string listed_second =
      listed_first == "t/" + leftover ? "t/u/" + kept_name : "t/" + leftover;
  struct Case {
    const char* command;
    std::string out;
  } cases[] = {
      {"-e t",
       with_temporary_files(summary(1, 0), "2 temporary files of other runs")},
      {"-i t x /l",
       with_temporary_files(summary(1, 0), "2 temporary files of other runs")},
      {"-i t t",
       with_temporary_files(summary(1, 0), "2 temporary files of other runs")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    RunResult result = run_tool(dir.path(), words_of(c.command));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, notice(listed_first) + notice(listed_second));
    EXPECT_EQ(read_file(dir / "t" / leftover), old_container);
    EXPECT_EQ(read_file(dir / "t" / "u" / kept_name), kept);
    EXPECT_EQ(temporary_names(dir / "t").size(), 3u);
  }
  fs::remove(dir / "t" / "u" / kept_name);
  RunResult one = run_tool(dir.path(), words_of("-e t"));
  EXPECT_EQ(one.out, with_temporary_files(summary(1, 0),
                                          "1 temporary file of another run"));
  EXPECT_EQ(one.err, notice("t/" + leftover));
}

// An input grown or written to while it is read fails with its entry:
// a container extracted (one block copied out of it or two: the check after
// the last copy covers every copy made from it), or the audio put into one.
// A file written over with its modification time then set back is found by
// its change time.
TEST(Meanwhile, AnInputChangedWhileItIsReadFails) {
  SKIP_WITHOUT_STRACE();
  const StopAt at_output{"openat", 1, {"voice.xwm"}, {}};
  const StopAt at_tree_output{"openat", 1, {"a.xwm"}, {}};
  const StopAt at_header{"write", 1, {}, {}};
  struct Case {
    const char* name;
    const char* command;
    // The tool is stopped right after this call: for -e as it opens its
    // output, for -i as it writes the new container's header.
    StopAt stop;
    const char* changed;
    Change change;
    std::string log;
  } cases[] = {
      {"grown, -e", "-e voice.fuz", at_output, "voice.fuz", Change::kGrown,
       entry("file changed while it was being read: voice.fuz")},
      {"rewritten, -e", "-e voice.fuz", at_output, "voice.fuz",
       Change::kRewritten,
       entry("file changed while it was being read: voice.fuz")},
      {"rewritten, its time set back, -e", "-e voice.fuz", at_output,
       "voice.fuz", Change::kRewrittenTimeSetBack,
       entry("file changed while it was being read: voice.fuz")},
      {"grown, -e /l", "-e voice.fuz /l", at_output, "voice.fuz",
       Change::kGrown,
       entry("file changed while it was being read: voice.fuz")},
      {"rewritten, a folder run", "-e t", at_tree_output, "t/a.fuz",
       Change::kRewritten,
       entry("file changed while it was being read: t/a.fuz")},
      {"rewritten, its time set back, a folder run", "-e t", at_tree_output,
       "t/a.fuz", Change::kRewrittenTimeSetBack,
       entry("file changed while it was being read: t/a.fuz")},
      {"the audio rewritten, its time set back, -i", "-i voice.fuz new.xwm",
       at_header, "new.xwm", Change::kRewrittenTimeSetBack,
       entry("file changed while it was being read: new.xwm")},
      {"the audio rewritten, its time set back, -i /l",
       "-i voice.fuz new.xwm /l", at_header, "new.xwm",
       Change::kRewrittenTimeSetBack,
       entry("file changed while it was being read: new.xwm")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Bytes container = make_container(lip_bytes(5), riff_bytes(4000));
    put(dir / "voice.fuz", container);
    put(dir / "t" / "a.fuz", container);
    put(dir / "voice.lip", lip_bytes(5));
    put(dir / "new.xwm", riff_bytes(3000, 1));
    RunOptions options;
    fs::path changed = dir / c.changed;
    Change change = c.change;
    options.stop_at = c.stop;
    options.stop_at->while_stopped = [changed, change] {
      if (!change_file(changed, change))
        ADD_FAILURE() << "cannot change " << changed;
    };
    RunResult result = run_tool(dir.path(), words_of(c.command), options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_log(dir.path()), c.log);
    if (std::string(c.command).rfind("-i", 0) == 0) {
      EXPECT_EQ(read_file(dir / "voice.fuz"), container);
      EXPECT_TRUE(no_temporary_file(dir.path()));
    }
  }
}

// A termination signal at the first write of an extraction's output leaves
// that output empty, whether the earlier file there was shorter or longer
// than the new one; a new output is empty or holds the start of the new
// bytes. Never new bytes followed by earlier ones.
TEST(Interrupted, AnOutputWrittenOverIsLeftEmpty) {
  SKIP_WITHOUT_STRACE();
  const Bytes xwm = riff_bytes(3 << 20);
  struct Case {
    const char* name;
    std::size_t earlier;  // bytes of an earlier voice.xwm; 0: none
  } cases[] = {{"over a shorter output", 1},
               {"over a longer output", (5 << 20)},
               {"a new output", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "voice.fuz", make_container(lip_bytes(7), xwm));
    if (c.earlier != 0) write_file(dir / "voice.xwm", lip_bytes(c.earlier));
    RunOptions options;
    options.wrapper = strace_injecting(
        "inject=write,pwrite64,copy_file_range,sendfile:signal=SIGTERM:when=1");
    // By its whole path too: a name that did not exist when strace started
    // is not known as the file its descriptor names.
    options.wrapper.insert(
        options.wrapper.end(),
        {"-P", "voice.xwm", "-P",
         (fs::canonical(dir.path()) / "voice.xwm").string()});
    RunResult result = run_tool(dir.path(), {"-e", "voice.fuz"}, options);
    EXPECT_EQ(result.signal, SIGTERM);
    Bytes left = read_file(dir / "voice.xwm");
    if (c.earlier != 0) {
      EXPECT_EQ(left.size(), 0u);
    } else {
      EXPECT_TRUE(left == slice(xwm, 0, left.size()));
    }
  }
}

// A folder run's name swapped, after the run looked at it (or listed its
// folder, which is the look of a name it shows as a regular file or does
// not hold), for a link out of the tree or for a pipe: what is there when
// the run opens it is refused for what it is, and nothing outside the tree
// is written. A name the listing did not hold is opened only as a file the
// run makes: a pipe put there is never opened, even with a reader waiting.
TEST(Meanwhile, ANameSwappedAfterItsLookIsRefusedForWhatItIs) {
  SKIP_WITHOUT_STRACE();
  const std::string link_text =
      "it is a symbolic link, which a folder run does not follow";
  const StopAt after_the_listing{"pread64", 1, {"t/a.fuz"}, {}};
  struct Case {
    const char* name;
    const char* command;
    StopAt stop;
    const char* swapped;  // in t
    bool for_a_pipe;      // else for a link to a file outside
    bool output_there;    // an earlier a.xwm, listed as a regular file
    std::string log;
    // A reader of the test's own holds the pipe open, so that an open for
    // writing would not fail for want of one; the run must never open it.
    bool pipe_read = false;
  } cases[] = {
      {"a new output, for a link", "-e t", after_the_listing, "a.xwm", false,
       false,
       system_entry("unable to open file for writing", "t/a.xwm", link_text)},
      {"a new output, for a pipe", "-e t", after_the_listing, "a.xwm", true,
       false,
       system_entry("unable to open file for writing", "t/a.xwm",
                    "it is not a regular file")},
      {"a new output, for a pipe with a reader", "-e t", after_the_listing,
       "a.xwm", true, false,
       system_entry("unable to open file for writing", "t/a.xwm",
                    "it is not a regular file"),
       true},
      {"an earlier output, for a link", "-e t", after_the_listing, "a.xwm",
       false, true,
       system_entry("unable to open file for writing", "t/a.xwm", link_text)},
      {"an earlier output, for a pipe", "-e t", after_the_listing, "a.xwm",
       true, true,
       system_entry("unable to open file for writing", "t/a.xwm",
                    "it is not a regular file")},
      // Looked at and read: then, before its replacement begins.
      {"a container, for a link", "-i t t",
       StopAt{"pread64", 1, {"t/a.fuz"}, {}}, "a.fuz", false, false,
       system_entry("unable to open file for writing", "t/a.fuz", link_text)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    put(dir / "t" / "a.fuz", make_container(lip_bytes(3), riff_bytes(30)));
    // The new audio of -i t t; -e t makes its own.
    if (std::string(c.command) == "-i t t" || c.output_there)
      put(dir / "t" / "a.xwm", riff_bytes(40, 1));
    put(dir / "outside", bytes_of("not the tree's"));
    fs::path swapped = dir / "t" / c.swapped;
    int reader = -1;
    RunOptions options;
    options.stop_at = c.stop;
    options.stop_at->while_stopped = [&c, &dir, swapped, &reader] {
      if (fs::exists(swapped)) fs::rename(swapped, dir / "t" / "moved");
      if (c.for_a_pipe)
        EXPECT_EQ(mkfifo(swapped.c_str(), 0666), 0);
      else
        fs::create_symlink("../outside", swapped);
      if (c.pipe_read) {
        reader = open(swapped.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(reader, 0);
      }
    };
    RunResult result = run_tool(dir.path(), words_of(c.command), options);
    if (reader >= 0) {
      // The read end of a pipe hangs up only once a writer has come and
      // gone.
      struct pollfd ready = {reader, POLLIN, 0};
      EXPECT_EQ(poll(&ready, 1, 0), 0) << "the pipe was opened";
      close(reader);
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_log(dir.path()), c.log);
    EXPECT_EQ(read_file(dir / "outside"), bytes_of("not the tree's"));
    EXPECT_TRUE(no_temporary_file(dir.path()));
  }
}

// A container removed after it was read is not made again from what was
// read: the replacement expects it there, and it is gone.
TEST(Meanwhile, AContainerRemovedWhileItIsReadIsNotMadeAgain) {
  SKIP_WITHOUT_STRACE();
  struct Case {
    const char* command;
    const char* container;
    std::string log;
    std::string out;
  } cases[] = {
      {"-i a.fuz new.xwm", "a.fuz",
       entry("file changed while it was being read: a.fuz"), ""},
      {"-i t x", "t/a.fuz",
       entry("file changed while it was being read: t/a.fuz"), summary(0, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    TempDir dir;
    put(dir / c.container, make_container(lip_bytes(3), riff_bytes(30)));
    put(dir / "new.xwm", riff_bytes(40, 1));
    put(dir / "x" / "a.xwm", riff_bytes(40, 1));
    fs::path container = dir / c.container;
    RunOptions options;
    options.stop_at = StopAt{
        "pread64", 1, {c.container}, [container] { fs::remove(container); }};
    RunResult result = run_tool(dir.path(), words_of(c.command), options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_log(dir.path()), c.log);
    EXPECT_EQ(result.out, c.out);
    EXPECT_FALSE(fs::exists(container));
    EXPECT_TRUE(no_temporary_file(dir.path()));
  }
}

// errors.log swapped, between the run's look at it and its open, for a link
// another user made to root's own file: that file takes no entry, and the
// run ends as one whose log cannot be opened.
TEST(Meanwhile, ALogSwappedForAnotherUsersLinkIsNeverFollowed) {
  SKIP_WITHOUT_STRACE();
  if (getuid() != 0) GTEST_SKIP() << "another user's link needs root";
  TempDir dir;
  fs::path t = dir / "t";
  fs::create_directory(t);
  fs::permissions(t, fs::perms::all);  // a folder every user may write
  put(t / "errors.log", {});
  fs::permissions(t / "errors.log", fs::perms(0666));
  put(t / "secret", bytes_of("root's own\n"));
  fs::permissions(t / "secret", fs::perms::owner_read | fs::perms::owner_write);
  RunOptions options;
  options.stop_at =
      StopAt{"newfstatat", 1, {"errors.log"}, [&t] {
               EXPECT_TRUE(as_unprivileged_user([&t] {
                 return rename((t / "errors.log").c_str(),
                               (t / "old.log").c_str()) == 0 &&
                        symlink("secret", (t / "errors.log").c_str()) == 0;
               }));
             }};
  RunResult result = run_tool(t, {"-e", "missing.fuz"}, options);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(read_text(t / "secret"), "root's own\n");
  EXPECT_EQ(read_text(t / "old.log"), "");
}

// A folder of the tree that cannot be opened once the tree was listed is
// one folder not read: its neighbours are done, one whose name starts with
// its name among them.
TEST(Meanwhile, AFolderThatCannotBeOpenedLeavesItsNeighboursAlone) {
  SKIP_WITHOUT_STRACE();
  TempDir dir;
  put(dir / "t" / "a" / "x.fuz", make_container({}, riff_bytes(20)));
  put(dir / "t" / "ab" / "y.fuz", make_container({}, riff_bytes(30, 1)));
  RunOptions options;
  // Its second open: the listing's was the first.
  options.wrapper = strace_injecting("inject=openat:error=EACCES:when=2");
  options.wrapper.insert(options.wrapper.end(), {"-P", "a"});
  RunResult result = run_tool(dir.path(), {"-e", "t"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_log(dir.path()),
            system_entry("unable to read folder", "t/a", error_text(EACCES)));
  EXPECT_EQ(result.out, summary(1, 0, 1));
  EXPECT_EQ(read_file(dir / "t" / "ab" / "y.xwm"), riff_bytes(30, 1));
}

// Another program waiting to write into the pipe at `path`, as a program
// that opens a pipe for writing waits: it is let in only when something
// opens the pipe for reading, and tells whether anything did.
class WaitingWriter {
 public:
  explicit WaitingWriter(const fs::path& path) {
    std::string name = path.string();
    pid_ = fork();
    if (pid_ == 0) {
      // Without SA_RESTART: the signal ends a wait that nothing ended.
      struct sigaction give_up {};
      give_up.sa_handler = [](int) {};
      sigaction(SIGUSR1, &give_up, nullptr);
      _exit(open(name.c_str(), O_WRONLY) >= 0 ? 0 : 1);
    }
    // Until it waits in its open: a reader that came and went before would
    // go unseen.
    std::string stat_path = "/proc/" + std::to_string(pid_) + "/stat";
    for (int tries = 0; pid_ > 0 && tries < 5000; ++tries) {
      std::ifstream stat(stat_path);
      std::string pid, command, state;
      stat >> pid >> command >> state;
      if (state == "S") break;
      usleep(1000);
    }
  }
  ~WaitingWriter() { (void)let_in(); }
  WaitingWriter(const WaitingWriter&) = delete;
  WaitingWriter& operator=(const WaitingWriter&) = delete;
  // Whether a reader let it in; its wait ends here either way.
  bool let_in() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGUSR1);
    int status = 0;
    bool in = waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) &&
              WEXITSTATUS(status) == 0;
    pid_ = -1;
    return in;
  }

 private:
  pid_t pid_ = -1;
};

// A folder the user may write and enter but not list is flushed after a
// replacement through the new container, its only file the run may open.
// Another program that moves it away right after the move and puts a pipe
// there, or a link to one, never has that pipe opened: the run flushes
// without it and ends as the replacement it did.
TEST(Meanwhile, APipePutAtTheNameAfterTheMoveIsNeverOpened) {
  SKIP_WITHOUT_STRACE();
  for (bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "a link to a pipe" : "a pipe");
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    const fs::path d = dir / "d";
    put(d / "voice.fuz", make_container(lip_bytes(6), riff_bytes(20)));
    put(d / "new.xwm", riff_bytes(30, 1));
    for (const char* name : {"voice.fuz", "new.xwm"})
      fs::permissions(d / name, fs::perms(0666));
    const fs::path pipe = through_link ? dir / "pipe" : d / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0666), 0);
    // Entered and written by everyone, listed by its owner alone.
    fs::permissions(d, fs::perms(0733));
    WaitingWriter writer(pipe);
    RunOptions options;
    options.unprivileged = true;
    options.stop_at = StopAt{"renameat2", 1, {}, [&d, &pipe, through_link] {
                               fs::rename(d / "voice.fuz", d / "moved.fuz");
                               if (through_link)
                                 fs::create_symlink(pipe, d / "voice.fuz");
                               else
                                 fs::rename(pipe, d / "voice.fuz");
                             }};
    RunResult result =
        run_tool(dir.path(), {"-i", "d/voice.fuz", "d/new.xwm"}, options);
    EXPECT_FALSE(writer.let_in()) << "the pipe was opened";
    fs::permissions(d, fs::perms::all);
    EXPECT_EQ(result.status, 0) << read_log(dir.path());
    EXPECT_EQ(read_file(d / "moved.fuz"),
              make_container(lip_bytes(6), riff_bytes(30, 1)));
    EXPECT_TRUE(no_temporary_file(d));
  }
}

}  // namespace

#endif
