// What a shell, a script or another program can hand the tool: signals,
// closed and broken standard streams, files the user may not write, links,
// special files, names and very long paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include "fileio/base/text.h"
#include "fileio/folder/reparse_point.h"
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

[[maybe_unused]] testing::AssertionResult no_temporary_file(
    const fs::path& dir) {
  for (const std::string& name : list_dir(dir))
    if (name.rfind("vostrel-", 0) == 0)
      return testing::AssertionFailure() << name << " left in " << dir;
  return testing::AssertionSuccess();
}

#ifndef _WIN32

// --- Termination signals --------------------------------------------------

struct SignalCase {
  int signal_number;
  bool rebuild;  // -i ... /l rather than -i
};

void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << strsignal(c.signal_number)
      << (c.rebuild ? " during -i /l" : " during -i");
}

class Interrupted : public testing::TestWithParam<SignalCase> {};

// A signal sent to an insertion where it copies: at its first write into
// the new container, through strace, in the tool's own order, so that a few
// bytes of audio do. Where strace cannot run the tool (under valgrind or a
// sanitizer) the signal goes as soon as the temporary file appears, and the
// audio is large enough for the copy to be still going on.
struct SignalAtCopy {
  RunOptions options;
  std::size_t audio_size = 1000;
  bool ordered = true;  // false: it races the tool, which may finish first
};

SignalAtCopy signal_at_copy(int signal_number) {
  SignalAtCopy at;
  if (why_no_strace().empty()) {
    at.options.wrapper = strace_injecting(
        "inject=write,pwrite64,writev,copy_file_range,sendfile:signal=" +
        std::to_string(signal_number) + ":when=1");
  } else {
    at.options.signal_on_temp_file = signal_number;
    at.audio_size = std::size_t{64} << 20;
    at.ordered = false;
  }
  return at;
}

// The signal that ended a run: strace ends itself by the tool's.
int ending_signal(const RunResult& result) {
  return result.signal != 0    ? result.signal
         : result.status > 128 ? result.status - 128
                               : 0;
}

// Signalled while it copies, an insertion removes its temporary file and
// ends by that signal; the container stays as it was, and no entry is
// written.
TEST_P(Interrupted, RemovesItsTemporaryFileAndEndsByTheSignal) {
  const SignalCase& c = GetParam();
  // One handler serves every signal: under a wrapper, whose runs are many
  // times slower, the three most common stand for the rest.
  if (running_under_wrapper() && c.signal_number != SIGINT &&
      c.signal_number != SIGTERM && c.signal_number != SIGHUP)
    GTEST_SKIP() << "the same handler as SIGINT, SIGTERM and SIGHUP, which "
                    "run under the wrapper";
  SignalAtCopy at = signal_at_copy(c.signal_number);
  TempDir dir;
  Bytes container = make_container(lip_bytes(40), riff_bytes(100));
  write_file(dir / "voice.fuz", container);
  write_file(dir / "voice.lip", lip_bytes(40));
  write_file(dir / "new.xwm", riff_bytes(at.audio_size));
  std::vector<std::string> args = {"-i", "voice.fuz", "new.xwm"};
  if (c.rebuild) args.push_back("/l");
  RunResult result;
  // A run that the signal raced and that finished first gets another try.
  for (int attempt = 0; attempt < (at.ordered ? 1 : 5); ++attempt) {
    result = run_tool(dir.path(), args, at.options);
    if (result.status != 0) break;
    write_file(dir / "voice.fuz", container);
  }
  EXPECT_EQ(ending_signal(result), c.signal_number)
      << "status " << result.status << " " << result.err;
  EXPECT_EQ(read_file(dir / "voice.fuz"), container);
  EXPECT_TRUE(no_temporary_file(dir.path()));
  EXPECT_EQ(read_log(dir.path()), "");
}

// Every signal whose default action ends a process and that a program can
// catch: a terminal's keys, timers and limits (SIGXCPU from ulimit -t),
// a power supply's warning, other programs' kill.
INSTANTIATE_TEST_SUITE_P(
    Signals, Interrupted,
    testing::Values(SignalCase{SIGINT, false}, SignalCase{SIGTERM, false},
                    SignalCase{SIGHUP, true}, SignalCase{SIGQUIT, false},
                    SignalCase{SIGXCPU, true}, SignalCase{SIGALRM, false},
                    SignalCase{SIGUSR1, true}, SignalCase{SIGUSR2, false},
                    SignalCase{SIGPWR, true}, SignalCase{SIGVTALRM, false},
                    SignalCase{SIGPROF, true}, SignalCase{SIGRTMIN, false},
                    SignalCase{SIGRTMAX, true}));

// A signal the caller ignores stays ignored: under nohup, SIGHUP sent while
// the insertion copies changes nothing, and the insertion completes.
// The harness ignores SIGHUP in the tool before it starts, as nohup does:
// that ignored disposition is what this test is about.
TEST(Nohup, ASignalTheCallerIgnoresStaysIgnored) {
  SignalAtCopy at = signal_at_copy(SIGHUP);
  TempDir dir;
  Bytes container = make_container(lip_bytes(40), riff_bytes(100));
  Bytes xwm = riff_bytes(at.audio_size, 3);
  write_file(dir / "voice.fuz", container);
  write_file(dir / "new.xwm", xwm);
  at.options.ignored_signal = SIGHUP;
  RunResult result =
      run_tool(dir.path(), {"-i", "voice.fuz", "new.xwm"}, at.options);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 0) << read_log(dir.path());
  EXPECT_TRUE(read_file(dir / "voice.fuz") ==
              concat({slice(container, 0, 52), xwm}));
  EXPECT_TRUE(no_temporary_file(dir.path()));
  EXPECT_EQ(read_log(dir.path()), "");
}

// --- Standard streams -----------------------------------------------------

struct StreamCase {
  const char* name;
  Stream out;
  Stream err;
  std::vector<std::string> args;
  int status;
  std::string log;  // the whole error log afterwards
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class StandardStreams : public testing::TestWithParam<StreamCase> {};

// A closed or broken standard stream changes nothing but what would have
// been written to it: the log holds exactly its entry, never the usage text
// or a standard-error message, and the run carries on.
TEST_P(StandardStreams, ChangeNothingButWhatTheyWouldHaveShown) {
  const StreamCase& c = GetParam();
  if (running_under_wrapper() &&
      (c.out == Stream::kClosed || c.err == Stream::kClosed))
    GTEST_SKIP() << "a wrapper such as valgrind needs standard streams of "
                    "its own to start";
  TempDir dir;
  // Rebuilt without a lip file, a container without lip data loses nothing:
  // the lip file's message goes to standard error and the run succeeds.
  bool rebuild = c.args.size() == 4;
  write_file(dir / "voice.fuz",
             make_container(rebuild ? Bytes() : lip_bytes(5), riff_bytes(20)));
  write_file(dir / "new.xwm", riff_bytes(30));
  RunOptions options;
  options.out = c.out;
  options.err = c.err;
  RunResult result = run_tool(dir.path(), c.args, options);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(fs::exists(dir / "errors.log") ? read_log(dir.path()) : "", c.log);
  if (rebuild) {
    EXPECT_EQ(read_file(dir / "voice.fuz"), make_container({}, riff_bytes(30)));
  }
}

const char kNoArguments[] = "invalid number of arguments (0)";

INSTANTIATE_TEST_SUITE_P(
    Cases, StandardStreams,
    testing::Values(StreamCase{"usage_to_closed_output",
                               Stream::kClosed,
                               Stream::kCaptured,
                               {},
                               1,
                               entry(kNoArguments)},
                    StreamCase{"usage_to_broken_pipe",
                               Stream::kBrokenPipe,
                               Stream::kCaptured,
                               {},
                               1,
                               entry(kNoArguments)},
                    StreamCase{"lip_message_to_closed_error",
                               Stream::kCaptured,
                               Stream::kClosed,
                               {"-i", "voice.fuz", "new.xwm", "/l"},
                               0,
                               ""},
                    StreamCase{"lip_message_to_broken_pipe",
                               Stream::kCaptured,
                               Stream::kBrokenPipe,
                               {"-i", "voice.fuz", "new.xwm", "/l"},
                               0,
                               ""}),
    [](const testing::TestParamInfo<StreamCase>& info) {
      return std::string(info.param.name);
    });

// --- Files the user may not write -----------------------------------------

struct PermissionCase {
  const char* name;
  std::vector<std::string> args;
  unsigned mode;        // of the real container
  bool through_link;    // the command names a link to it
  std::string refusal;  // the message; empty when it is replaced
};

void PrintTo(const PermissionCase& c, std::ostream* os) { *os << c.name; }

class Permissions : public testing::TestWithParam<PermissionCase> {};

// Run as an ordinary user: a container that user may not write is refused
// as writing it in place would be, whatever the folder allows.
TEST_P(Permissions, AReadOnlyContainerIsRefused) {
  const PermissionCase& c = GetParam();
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  Bytes container = make_container(lip_bytes(6), riff_bytes(20));
  fs::create_directory(dir / "real");
  fs::permissions(dir / "real", fs::perms::all);
  write_file(dir / "real" / "voice.fuz", container);
  write_file(dir / "real" / "voice.lip", lip_bytes(6));
  fs::permissions(dir / "real" / "voice.fuz", fs::perms(c.mode));
  if (c.through_link) {
    fs::create_symlink("real/voice.fuz", dir / "voice.fuz");
    write_file(dir / "voice.lip", lip_bytes(6));
  } else {
    fs::rename(dir / "real" / "voice.fuz", dir / "voice.fuz");
    fs::rename(dir / "real" / "voice.lip", dir / "voice.lip");
  }
  fs::path real =
      c.through_link ? dir / "real" / "voice.fuz" : dir / "voice.fuz";
  write_file(dir / "new.xwm", riff_bytes(30));
  RunOptions options;
  options.unprivileged = true;
  RunResult result = run_tool(dir.path(), c.args, options);
  if (c.refusal.empty()) {
    EXPECT_EQ(result.status, 0) << read_log(dir.path());
    EXPECT_EQ(read_file(real), make_container(lip_bytes(6), riff_bytes(30)));
    EXPECT_EQ(fs::status(real).permissions(), fs::perms(c.mode));
  } else {
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_log(dir.path()),
              system_entry(c.refusal, "voice.fuz", error_text(EACCES)));
    EXPECT_EQ(read_file(real), container);
  }
  EXPECT_TRUE(no_temporary_file(dir.path()));
  EXPECT_TRUE(no_temporary_file(dir / "real"));
  if (c.through_link) {
    EXPECT_TRUE(fs::is_symlink(dir / "voice.fuz"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Permissions,
    testing::Values(PermissionCase{"read_only_replace",
                                   {"-i", "voice.fuz", "new.xwm"},
                                   0444,
                                   false,
                                   "unable to open file for writing"},
                    PermissionCase{"read_only_rebuild",
                                   {"-i", "voice.fuz", "new.xwm", "/l"},
                                   0444,
                                   false,
                                   "unable to create file"},
                    PermissionCase{"read_only_through_link",
                                   {"-i", "voice.fuz", "new.xwm"},
                                   0444,
                                   true,
                                   "unable to open file for writing"},
                    PermissionCase{"writable_replace",
                                   {"-i", "voice.fuz", "new.xwm"},
                                   0666,
                                   false,
                                   ""},
                    PermissionCase{"writable_rebuild_through_link",
                                   {"-i", "voice.fuz", "new.xwm", "/l"},
                                   0666,
                                   true,
                                   ""}),
    [](const testing::TestParamInfo<PermissionCase>& info) {
      return std::string(info.param.name);
    });

// A new container (-i ... /l where none exists) gets rw-rw-rw- less the
// umask the user's shell set, never the temporary file's private bits.
TEST(Permissions, ANewContainerGetsTheUsualBitsLessTheUmask) {
  struct Case {
    int umask;
    unsigned mode;
  } cases[] = {{027, 0640}, {022, 0644}, {0, 0666}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    TempDir dir;
    write_file(dir / "voice.lip", lip_bytes(6));
    write_file(dir / "new.xwm", riff_bytes(30));
    RunOptions options;
    options.umask = c.umask;
    RunResult result =
        run_tool(dir.path(), {"-i", "voice.fuz", "new.xwm", "/l"}, options);
    ASSERT_EQ(result.status, 0) << read_log(dir.path());
    EXPECT_EQ(read_file(dir / "voice.fuz"),
              make_container(lip_bytes(6), riff_bytes(30)));
    EXPECT_EQ(fs::status(dir / "voice.fuz").permissions(), fs::perms(c.mode));
  }
}

// A container the user may write, in a folder the user may not write: the
// temporary file has nowhere to go, so the run is refused before anything
// is written, and the container stays as it was.
TEST(Permissions, TheFolderMustBeWritableToo) {
  struct Case {
    std::vector<std::string> args;
    std::string refusal;
  } cases[] = {
      {{"-i", "real/voice.fuz", "new.xwm"}, "unable to open file for writing"},
      {{"-i", "real/voice.fuz", "new.xwm", "/l"}, "unable to create file"},
  };
  Bytes container = make_container(lip_bytes(6), riff_bytes(20));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    fs::create_directory(dir / "real");
    write_file(dir / "real" / "voice.fuz", container);
    write_file(dir / "real" / "voice.lip", lip_bytes(6));
    fs::permissions(dir / "real" / "voice.fuz", fs::perms(0666));
    fs::permissions(dir / "real", fs::perms(0555));
    write_file(dir / "new.xwm", riff_bytes(30));
    RunOptions options;
    options.unprivileged = true;
    RunResult result = run_tool(dir.path(), c.args, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_log(dir.path()),
              system_entry(c.refusal, "real/voice.fuz", error_text(EACCES)));
    EXPECT_EQ(read_file(dir / "real" / "voice.fuz"), container);
    EXPECT_EQ(list_dir(dir / "real"),
              (std::vector<std::string>{"voice.fuz", "voice.lip"}));
    fs::permissions(dir / "real", fs::perms::all);
  }
}

// A folder the user may enter but not list still holds the names the user
// gives in it: the single form reaches them through it, as any program
// does, for every command.
TEST(Permissions, AFolderTheUserMayEnterButNotListStillHoldsItsNames) {
  struct Case {
    std::vector<std::string> args;
    const char* changed;  // the file the command writes
  } cases[] = {
      {{"-e", "d/voice.fuz"}, "d/voice.xwm"},
      {{"-i", "d/voice.fuz", "d/new.xwm"}, "d/voice.fuz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    fs::create_directory(dir / "d");
    write_file(dir / "d" / "voice.fuz",
               make_container(lip_bytes(6), riff_bytes(20)));
    write_file(dir / "d" / "voice.xwm", {});
    write_file(dir / "d" / "new.xwm", riff_bytes(30, 1));
    for (const char* name : {"voice.fuz", "voice.xwm", "new.xwm"})
      fs::permissions(dir / "d" / name, fs::perms(0666));
    // Entered and written by everyone, listed by its owner alone.
    fs::permissions(dir / "d", fs::perms(0733));
    RunOptions options;
    options.unprivileged = true;
    RunResult result = run_tool(dir.path(), c.args, options);
    fs::permissions(dir / "d", fs::perms::all);
    EXPECT_EQ(result.status, 0) << read_log(dir.path());
    EXPECT_EQ(read_file(dir / c.changed),
              c.args[0] == "-e"
                  ? riff_bytes(20)
                  : make_container(lip_bytes(6), riff_bytes(30, 1)));
  }
}

// A signal that comes as a failed insertion removes its temporary file,
// before the removal's own call, still finds the file to remove: it is
// given up only once it is gone. The removal is held to fail, so that only
// the signal's cleanup can remove it.
TEST(Interrupted, ASignalDuringTheCleanupStillRemovesTheTemporaryFile) {
  SKIP_WITHOUT_STRACE();
  TempDir dir;
  Bytes container = make_container(lip_bytes(4), riff_bytes(20));
  write_file(dir / "voice.fuz", container);
  write_file(dir / "voice.lip", lip_bytes(4));
  write_file(dir / "empty.xwm", {});
  RunOptions options;
  options.wrapper =
      strace_injecting("inject=unlinkat:error=EIO:signal=SIGTERM:when=1");
  RunResult result =
      run_tool(dir.path(), {"-i", "voice.fuz", "empty.xwm", "/l"}, options);
  EXPECT_EQ(ending_signal(result), SIGTERM) << result.status;
  EXPECT_EQ(read_file(dir / "voice.fuz"), container);
  EXPECT_TRUE(no_temporary_file(dir.path()));
}

// Set-ID bits go with the owner: kept when the replaced file keeps its
// owner, dropped when it cannot (an ordinary user replacing root's file).
TEST(Permissions, SetIdBitsStayOnlyWithTheOwner) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to own files for others";
  struct Case {
    bool unprivileged;
    unsigned uid;
    unsigned expected_mode;
  } cases[] = {
      {false, 12345, 06755},  // root keeps another user's file as it was
      {true, 0, 0777},        // nobody cannot make root's file its own
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    write_file(dir / "voice.fuz", make_container({}, riff_bytes(20)));
    write_file(dir / "new.xwm", riff_bytes(30));
    ASSERT_EQ(chown((dir / "voice.fuz").c_str(), c.uid, c.uid), 0);
    ASSERT_EQ(
        chmod((dir / "voice.fuz").c_str(), c.unprivileged ? 06777 : 06755), 0);
    RunOptions options;
    options.unprivileged = c.unprivileged;
    RunResult result =
        run_tool(dir.path(), {"-i", "voice.fuz", "new.xwm"}, options);
    ASSERT_EQ(result.status, 0) << read_log(dir.path());
    struct stat st {};
    ASSERT_EQ(stat((dir / "voice.fuz").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected_mode);
    if (!c.unprivileged) {
      EXPECT_EQ(st.st_uid, c.uid);
    }
  }
}

// --- Links and special files ----------------------------------------------

// A loop of links, or a chain longer than the system follows (40 links),
// fails as the system fails, and no link is replaced; a chain of exactly 40
// leads to the file that gets the new contents.
TEST(Links, LoopsAndOverlongChainsFailAsTheSystemFails) {
  const int kSystemLimit = 40;
  Bytes container = make_container({}, riff_bytes(10));
  Bytes rebuilt = make_container({}, riff_bytes(30));
  struct Case {
    int links;  // chain0.fuz -> ... -> chain<links>.fuz, a real container;
                // 0: self.fuz, a link to itself
    std::vector<std::string> args;
    std::string log;  // empty: the run succeeds
  } cases[] = {
      {0,
       {"-i", "self.fuz", "new.xwm", "/l"},
       system_entry("unable to create file", "self.fuz", error_text(ELOOP))},
      {0,
       {"-i", "self.fuz", "new.xwm"},
       system_entry("unable to open file for reading", "self.fuz",
                    error_text(ELOOP))},
      {kSystemLimit + 1,
       {"-i", "chain0.fuz", "new.xwm", "/l"},
       system_entry("unable to create file", "chain0.fuz", error_text(ELOOP))},
      {kSystemLimit + 1,
       {"-i", "chain0.fuz", "new.xwm"},
       system_entry("unable to open file for reading", "chain0.fuz",
                    error_text(ELOOP))},
      {kSystemLimit, {"-i", "chain0.fuz", "new.xwm", "/l"}, ""},
      {kSystemLimit, {"-i", "chain0.fuz", "new.xwm"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " with " + std::to_string(c.links) + " links, " +
                 std::to_string(c.args.size()) + " arguments");
    TempDir dir;
    write_file(dir / "new.xwm", riff_bytes(30));
    // Where the container cannot be looked into, a rebuild without its lip
    // file is refused for the lip data it may hold: these have one, so that
    // what fails is the container's own name.
    write_file(dir / "self.lip", lip_bytes(3));
    if (c.links > kSystemLimit) write_file(dir / "chain0.lip", lip_bytes(3));
    fs::create_symlink("self.fuz", dir / "self.fuz");
    for (int i = 0; i < c.links; ++i)
      fs::create_symlink("chain" + std::to_string(i + 1) + ".fuz",
                         dir / ("chain" + std::to_string(i) + ".fuz"));
    fs::path real = dir / ("chain" + std::to_string(c.links) + ".fuz");
    if (c.links > 0) write_file(real, container);
    EXPECT_EQ(run_tool(dir.path(), c.args).status, c.log.empty() ? 0 : 1);
    EXPECT_EQ(read_log(dir.path()), c.log);
    if (c.links > 0) {
      EXPECT_EQ(read_file(real),
                c.log.empty()
                    ? (c.args.size() == 4
                           ? rebuilt
                           : concat({slice(container, 0, 12), riff_bytes(30)}))
                    : container);
    }
    for (int i = 0; i < c.links; ++i)
      EXPECT_TRUE(fs::is_symlink(dir / ("chain" + std::to_string(i) + ".fuz")));
    EXPECT_TRUE(fs::is_symlink(dir / "self.fuz"));
    EXPECT_TRUE(no_temporary_file(dir.path()));
  }
}

void make_socket(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  ASSERT_LT(text.size(), sizeof address.sun_path);
  text.copy(address.sun_path, text.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

// Only a regular file is ever replaced: pipes and sockets stay what they
// are.
TEST(SpecialFiles, AreNeverReplaced) {
  TempDir dir;
  write_file(dir / "new.xwm", riff_bytes(30));
  // With lip files: without, a container that cannot be read is refused for
  // the lip data it may hold.
  write_file(dir / "pipe.lip", lip_bytes(3));
  write_file(dir / "sock.lip", lip_bytes(3));
  ASSERT_EQ(mkfifo((dir / "pipe.fuz").c_str(), 0666), 0);
  make_socket(dir / "sock.fuz");
  for (const char* name : {"pipe.fuz", "sock.fuz"}) {
    fs::remove(dir / "errors.log");
    EXPECT_EQ(run_tool(dir.path(), {"-i", name, "new.xwm", "/l"}).status, 1);
    EXPECT_EQ(read_log(dir.path()),
              system_entry("unable to create file", name, error_text(EINVAL)));
  }
  EXPECT_EQ(fs::status(dir / "pipe.fuz").type(), fs::file_type::fifo);
  EXPECT_EQ(fs::status(dir / "sock.fuz").type(), fs::file_type::socket);
  EXPECT_TRUE(no_temporary_file(dir.path()));
}

// Nor is a device: a node of the null device, reached through a link.
TEST(SpecialFiles, ADeviceIsNeverReplaced) {
  if (getuid() != 0) GTEST_SKIP() << "making a device node needs root";
  TempDir dir;
  write_file(dir / "new.xwm", riff_bytes(30));
  if (mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "this system refuses a device node here: "
                 << error_text(errno);
  }
  fs::create_symlink("null", dir / "dev.fuz");
  write_file(dir / "dev.lip", lip_bytes(3));
  EXPECT_EQ(run_tool(dir.path(), {"-i", "dev.fuz", "new.xwm", "/l"}).status, 1);
  EXPECT_EQ(read_log(dir.path()), system_entry("unable to create file",
                                               "dev.fuz", error_text(EINVAL)));
  EXPECT_EQ(fs::status(dir / "null").type(), fs::file_type::character);
  EXPECT_TRUE(fs::is_symlink(dir / "dev.fuz"));
  EXPECT_TRUE(no_temporary_file(dir.path()));
}

// An input that is no regular file is refused unopened (a pipe without a
// writer would hold the run forever), with the message a failed read gives.
TEST(SpecialFiles, InputsMustBeRegularFiles) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0666), 0);
  fs::create_symlink("pipe", dir / "pipe.fuz");
  write_file(dir / "voice.fuz", make_container(lip_bytes(4), riff_bytes(20)));
  write_file(dir / "new.xwm", riff_bytes(30));
  struct Case {
    std::vector<std::string> args;
    std::string log;
  } cases[] = {
      {{"-e", "pipe.fuz"},
       system_entry("unable to read file", "pipe.fuz", error_text(EINVAL))},
      {{"-i", "pipe.fuz", "new.xwm"},
       system_entry("unable to read file", "pipe.fuz", error_text(EINVAL))},
      {{"-i", "voice.fuz", "pipe"},
       system_entry("unable to read file", "pipe", error_text(EINVAL))},
      {{"-i", "voice.fuz", "pipe", "/l"},
       system_entry("unable to read file", "pipe", error_text(EINVAL))},
  };
  for (const Case& c : cases) {
    fs::remove(dir / "errors.log");
    EXPECT_EQ(run_tool(dir.path(), c.args).status, 1);
    EXPECT_EQ(read_log(dir.path()), c.log);
  }
  EXPECT_EQ(read_file(dir / "voice.fuz"),
            make_container(lip_bytes(4), riff_bytes(20)));
}

// Audio extracted into a pipe reaches whoever reads it.
TEST(SpecialFiles, ExtractionMayWriteIntoAPipe) {
  TempDir dir;
  Bytes xwm = riff_bytes(3 << 20);
  write_file(dir / "voice.fuz", make_container(lip_bytes(9), xwm));
  ASSERT_EQ(mkfifo((dir / "voice.xwm").c_str(), 0666), 0);
  Bytes received;
  std::thread reader([&] { received = read_file(dir / "voice.xwm"); });
  RunResult result = run_tool(dir.path(), {"-e", "voice.fuz"});
  reader.join();
  EXPECT_EQ(result.status, 0) << read_log(dir.path());
  EXPECT_TRUE(received == xwm);
}

// --- Long paths -----------------------------------------------------------

// Folders nested below `base` until the relative path of a 9-character name
// inside them is `length` bytes long; made and removed one level at a time,
// as whole paths this long are refused by the system.
class DeepFolder {
 public:
  DeepFolder(const fs::path& base, std::size_t length) : base_(base) {
    const std::size_t kNameLength = 9;  // "voice.fuz"
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
    while (relative_.size() + kNameLength < length) {
      std::size_t left = length - kNameLength - relative_.size() - 1;
      std::string name(left > 200 ? 200 : left, 'd');
      mkdirat(fd, name.c_str(), 0755);
      int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
      close(fd);
      fd = next;
      names_.push_back(name);
      relative_ += name + "/";
    }
    fd_ = fd;
  }
  ~DeepFolder() {
    // Emptied from the deepest level up.
    for (std::size_t depth = names_.size(); depth-- > 0;) {
      int parent = open(base_.c_str(), O_RDONLY | O_DIRECTORY);
      for (std::size_t i = 0; i < depth; ++i) {
        int next = openat(parent, names_[i].c_str(), O_RDONLY | O_DIRECTORY);
        close(parent);
        parent = next;
      }
      int inner = openat(parent, names_[depth].c_str(), O_RDONLY | O_DIRECTORY);
      for (const char* name :
           {"voice.fuz", "voice.xwm", "voice.lip", "new.xwm"})
        unlinkat(inner, name, 0);
      close(inner);
      unlinkat(parent, names_[depth].c_str(), AT_REMOVEDIR);
      close(parent);
    }
    close(fd_);
  }
  const std::string& relative() const { return relative_; }
  void write(const char* name, const Bytes& bytes) {
    int fd = openat(fd_, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  Bytes read(const char* name) {
    Bytes bytes(1 << 16);
    int fd = openat(fd_, name, O_RDONLY);
    ssize_t got = ::read(fd, bytes.data(), bytes.size());
    close(fd);
    bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return bytes;
  }

 private:
  fs::path base_;
  std::vector<std::string> names_;
  std::string relative_;
  int fd_ = -1;
};

// Any container the system lets the tool open can be replaced, though the
// temporary file's path beside it is longer than the system takes whole.
TEST(LongPaths, EveryContainerThatOpensCanBeReplaced) {
  TempDir dir;
  DeepFolder deep(dir.path(), 4090);
  std::string fuz = deep.relative() + "voice.fuz";
  deep.write("voice.fuz", make_container(lip_bytes(3), riff_bytes(20)));
  deep.write("new.xwm", riff_bytes(30));
  EXPECT_EQ(
      run_tool(dir.path(), {"-i", fuz, deep.relative() + "new.xwm"}).status, 0)
      << read_log(dir.path());
  EXPECT_EQ(deep.read("voice.fuz"),
            make_container(lip_bytes(3), riff_bytes(30)));
  deep.write("voice.lip", lip_bytes(4));
  EXPECT_EQ(run_tool(dir.path(), {"-i", fuz, deep.relative() + "new.xwm", "/l"})
                .status,
            0)
      << read_log(dir.path());
  EXPECT_EQ(deep.read("voice.fuz"),
            make_container(lip_bytes(4), riff_bytes(30)));
}

#else  // _WIN32

// --- Windows files ----------------------------------------------------------

// A hidden or system container stays hidden or system once replaced.
TEST(WindowsFiles, AReplacedContainerKeepsItsHiddenAndSystemAttributes) {
  TempDir dir;
  write_file(dir / "voice.fuz", make_container(lip_bytes(3), riff_bytes(20)));
  write_file(dir / "new.xwm", riff_bytes(30));
  write_file(dir / "voice.lip", lip_bytes(3));
  const DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  ASSERT_TRUE(SetFileAttributesW((dir / "voice.fuz").c_str(), kKept));
  for (const char* option : {"", "/l"}) {
    std::vector<std::string> args = {"-i", "voice.fuz", "new.xwm"};
    if (*option) args.push_back(option);
    EXPECT_EQ(run_tool(dir.path(), args).status, 0) << read_log(dir.path());
    DWORD attributes = GetFileAttributesW((dir / "voice.fuz").c_str());
    EXPECT_EQ(attributes & kKept, kKept) << option;
  }
  EXPECT_TRUE(no_temporary_file(dir.path()));
}

// Gives `path` a security descriptor whose list holds only these entries:
// `denied` for this user, then `allowed` for everyone. Wine turns such a list
// into the host file's mode bits.
bool set_access(const fs::path& path, DWORD denied, DWORD allowed) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  BOOL got = GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  if (!got) return false;
  PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  SID_IDENTIFIER_AUTHORITY world_authority = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  if (!AllocateAndInitializeSid(&world_authority, 1, SECURITY_WORLD_RID, 0, 0,
                                0, 0, 0, 0, 0, &everyone))
    return false;
  std::vector<unsigned char> list(1024);
  PACL acl = reinterpret_cast<PACL>(list.data());
  SECURITY_DESCRIPTOR descriptor;
  bool done =
      InitializeAcl(acl, static_cast<DWORD>(list.size()), ACL_REVISION) &&
      (denied == 0 || AddAccessDeniedAce(acl, ACL_REVISION, denied, me)) &&
      AddAccessAllowedAce(acl, ACL_REVISION, allowed, everyone) &&
      InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
      SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) &&
      SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, &descriptor);
  FreeSid(everyone);
  return done;
}

// Whether this user may write the file, or create one in the folder.
bool may_write(const fs::path& path, bool folder) {
  fs::path probe = folder ? path / "probe" : path;
  HANDLE handle = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr,
                              folder ? CREATE_NEW : OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  CloseHandle(handle);
  if (folder) DeleteFileW(probe.c_str());
  return true;
}

struct ProtectionCase {
  const char* name;
  std::vector<std::string> args;  // the container is locked/voice.fuz
  bool folder;                    // the folder is protected, not the file
  // Takes the user's right to write away, and gives it back.
  bool (*protect)(const fs::path& path);
  bool (*release)(const fs::path& path);
  std::string refusal;
};

void PrintTo(const ProtectionCase& c, std::ostream* os) { *os << c.name; }

bool set_read_only(const fs::path& path) {
  return SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY);
}
bool clear_attributes(const fs::path& path) {
  return SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
}
// Writing is denied to this user alone, while the attributes still allow
// it (under Wine the host file becomes r--r--rw-: not read-only to Wine, and
// not writable by its owner).
bool deny_writing(const fs::path& path) {
  return set_access(path, FILE_WRITE_DATA | FILE_APPEND_DATA,
                    FILE_GENERIC_READ | FILE_GENERIC_WRITE);
}
// A folder that can be listed and entered but takes no new file.
bool lock_folder(const fs::path& path) {
  return set_access(path, 0, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE);
}
bool allow_everything(const fs::path& path) {
  return set_access(path, 0, GENERIC_ALL);
}

class Protected : public testing::TestWithParam<ProtectionCase> {};

// A container this user may not write, or one in a folder that takes no new
// file, is refused before anything is written and stays as it was. Where the
// system does not refuse this user (Wine run as root, for whom no mode bit
// binds), the case is skipped: the Wine suite runs it again as an ordinary
// user.
TEST_P(Protected, AContainerTheUserMayNotWriteIsRefused) {
  const ProtectionCase& c = GetParam();
  TempDir dir;
  fs::path locked = dir / "locked";
  fs::create_directory(locked);
  Bytes container = make_container(lip_bytes(6), riff_bytes(20));
  write_file(locked / "voice.fuz", container);
  write_file(locked / "voice.lip", lip_bytes(6));
  write_file(dir / "new.xwm", riff_bytes(30));
  fs::path target = c.folder ? locked : locked / "voice.fuz";
  ASSERT_TRUE(c.protect(target)) << GetLastError();
  if (may_write(target, c.folder)) {
    ASSERT_TRUE(c.release(target));
    GTEST_SKIP() << "this user may write there all the same (Wine run as "
                    "root); wine_unprivileged_permissions runs it as nobody";
  }
  RunResult result = run_tool(dir.path(), c.args);
  bool released = c.release(target);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_log(dir.path()),
            system_entry(c.refusal, "locked/voice.fuz", error_text(EACCES)));
  EXPECT_EQ(read_file(locked / "voice.fuz"), container);
  EXPECT_TRUE(no_temporary_file(locked));
  EXPECT_TRUE(released);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Protected,
    testing::Values(ProtectionCase{"read_only_attribute_replace",
                                   {"-i", "locked/voice.fuz", "new.xwm"},
                                   false,
                                   set_read_only,
                                   clear_attributes,
                                   "unable to open file for writing"},
                    ProtectionCase{"read_only_attribute_rebuild",
                                   {"-i", "locked/voice.fuz", "new.xwm", "/l"},
                                   false,
                                   set_read_only,
                                   clear_attributes,
                                   "unable to create file"},
                    ProtectionCase{"writing_denied_replace",
                                   {"-i", "locked/voice.fuz", "new.xwm"},
                                   false,
                                   deny_writing,
                                   allow_everything,
                                   "unable to open file for writing"},
                    ProtectionCase{"writing_denied_rebuild",
                                   {"-i", "locked/voice.fuz", "new.xwm", "/l"},
                                   false,
                                   deny_writing,
                                   allow_everything,
                                   "unable to create file"},
                    ProtectionCase{"locked_folder_replace",
                                   {"-i", "locked/voice.fuz", "new.xwm"},
                                   true,
                                   lock_folder,
                                   allow_everything,
                                   "unable to open file for writing"},
                    ProtectionCase{"locked_folder_rebuild",
                                   {"-i", "locked/voice.fuz", "new.xwm", "/l"},
                                   true,
                                   lock_folder,
                                   allow_everything,
                                   "unable to create file"}),
    [](const testing::TestParamInfo<ProtectionCase>& info) {
      return std::string(info.param.name);
    });

// Another program holding a lock over all of errors.log delays a failing
// run only for a bounded wait; the run then ends with its status.
TEST(WindowsFiles, ALockedErrorLogDoesNotHoldTheRunForever) {
  TempDir dir;
  write_file(dir / "errors.log", {});
  HANDLE log =
      CreateFileW((dir / "errors.log").c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(log, INVALID_HANDLE_VALUE);
  OVERLAPPED everything{};
  ASSERT_TRUE(LockFileEx(log, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD,
                         &everything));
  auto start = std::chrono::steady_clock::now();
  RunResult result = run_tool(dir.path(), {"-e", "missing.fuz"});
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  UnlockFileEx(log, 0, MAXDWORD, MAXDWORD, &everything);
  // It did wait for the lock (3 seconds), and then went on: bounded, not
  // given up at once and not held until the lock goes.
  EXPECT_GT(took.count(), 2.9);
  EXPECT_LT(took.count(), 10.0);
  CloseHandle(log);
  EXPECT_EQ(result.status, 1);
  // Windows refuses a write into a range another program holds locked, and
  // the entry then goes whole to standard error; Wine lets the write
  // through to the log. Either way the entry is whole, and in one place.
  EXPECT_EQ(read_log(dir.path()) + result.err,
            system_entry("unable to open file for reading", "missing.fuz",
                         error_text(ENOENT)));
}

// Existing outputs are overwritten, hidden and system ones too, and keep
// what they are.
TEST(WindowsFiles, AHiddenOrSystemOutputIsOverwrittenAsItIs) {
  TempDir dir;
  write_file(dir / "voice.fuz", make_container(lip_bytes(3), riff_bytes(20)));
  write_file(dir / "voice.xwm", lip_bytes(50));
  write_file(dir / "voice.lip", lip_bytes(70));
  const DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  ASSERT_TRUE(SetFileAttributesW((dir / "voice.xwm").c_str(), kKept));
  ASSERT_TRUE(
      SetFileAttributesW((dir / "voice.lip").c_str(), FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(run_tool(dir.path(), {"-e", "voice.fuz", "/l"}).status, 0)
      << read_log(dir.path());
  EXPECT_EQ(read_file(dir / "voice.xwm"), riff_bytes(20));
  EXPECT_EQ(read_file(dir / "voice.lip"), lip_bytes(3));
  EXPECT_EQ(GetFileAttributesW((dir / "voice.xwm").c_str()) & kKept, kKept);
}

// Names that the system takes for devices are no containers, and a file
// another program keeps to itself is said to be in use.
TEST(WindowsFiles, DevicesAndFilesInUseAreRefusedByWhatTheyAre) {
  TempDir dir;
  write_file(dir / "voice.fuz", make_container(lip_bytes(3), riff_bytes(20)));
  HANDLE held =
      CreateFileW((dir / "voice.fuz").c_str(), GENERIC_READ, 0, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const struct {
    std::vector<std::string> args;
    std::string log;
  } cases[] = {
      {{"-e", "NUL.fuz"},
       system_entry("unable to read file", "NUL.fuz", error_text(EINVAL))},
      {{"-e", "\\\\.\\NUL"},
       system_entry("unable to read file", "\\\\.\\NUL", error_text(EINVAL))},
      {{"-e", "voice.fuz"},
       system_entry("unable to open file for reading", "voice.fuz",
                    "the file is in use by another program")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    RunResult result = run_tool(dir.path(), c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_log(dir.path()), c.log);
    fs::remove(dir / "errors.log");
  }
  CloseHandle(held);
}

// A container another program holds open stays as it was with every form
// of -i: held sharing its reading and writing but not its deletion (which a
// replacement needs), it is said to be in use; held sharing its deletion
// too, which the system still refuses to replace while it is open, the
// system's own words are given (telling that hold apart would take a look
// that shares nothing, which would fail other programs' opens meanwhile).
TEST(WindowsFiles, AContainerAnotherProgramHoldsOpenIsInUse) {
  const struct {
    std::vector<std::string> args;
    std::string shown;
  } cases[] = {
      {{"-i", "s/voice.fuz", "new/voice.xwm"}, "s/voice.fuz"},
      {{"-i", "s/voice.fuz", "new/voice.xwm", "/l"}, "s/voice.fuz"},
      {{"-i", "s", "new"}, "s\\voice.fuz"},
      {{"-i", "s", "new", "/l"}, "s\\voice.fuz"},
  };
  const DWORD kReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
  for (DWORD sharing : {kReadWrite, kReadWrite | FILE_SHARE_DELETE}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.args) +
                   (sharing & FILE_SHARE_DELETE ? ", deletion shared" : ""));
      TempDir dir;
      Bytes container = make_container(lip_bytes(3), riff_bytes(20));
      fs::create_directories(dir / "s");
      fs::create_directories(dir / "new");
      write_file(dir / "s" / "voice.fuz", container);
      write_file(dir / "s" / "voice.lip", lip_bytes(4));
      write_file(dir / "new" / "voice.xwm", riff_bytes(30));
      HANDLE held =
          CreateFileW((dir / "s" / "voice.fuz").c_str(), GENERIC_READ, sharing,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
      RunResult result = run_tool(dir.path(), c.args);
      CloseHandle(held);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(read_log(dir.path()),
                system_entry("unable to replace file", c.shown,
                             sharing & FILE_SHARE_DELETE
                                 ? error_text(EACCES)
                                 : "the file is in use by another program"));
      EXPECT_EQ(read_file(dir / "s" / "voice.fuz"), container);
      EXPECT_TRUE(no_temporary_file(dir / "s"));
    }
  }
}

// The short (8.3) name the system gave a file, or empty where it gives none
// (a volume that makes no short names).
std::string short_name_of(const fs::path& path) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return std::string();
  FindClose(search);
  return utf8_from_wide(found.cAlternateFileName);
}

struct ShortNameCase {
  const char* name;
  // The command; X and F stand for the short names' stems of the long
  // audio and the long container.
  std::vector<std::string> args;
  std::string what;
  std::string shown;    // as the entry names the refused file
  std::string summary;  // of a folder run
  bool long_done;       // the long container done, in a folder run
};

void PrintTo(const ShortNameCase& c, std::ostream* os) { *os << c.name; }

class ShortNames : public testing::TestWithParam<ShortNameCase> {};

// `text` with X and F standing for the stems `x` and `f`.
std::string with_stems(std::string text, const std::string& x,
                       const std::string& f) {
  for (std::size_t at; (at = text.find("X.")) != std::string::npos;)
    text.replace(at, 1, x);
  for (std::size_t at; (at = text.find("F.")) != std::string::npos;)
    text.replace(at, 1, f);
  return text;
}

// A name that is the short name of another file reaches that file: an
// output or a container to replace named so is refused for its container,
// and the other file stays as it was. The names of the files a case works
// on are the short names the system made (LONG~INY under Wine, LONGCO~1 on
// NTFS), found while the test runs.
TEST_P(ShortNames, AnotherFilesShortNameIsNeverWrittenThrough) {
  const ShortNameCase& c = GetParam();
  const std::string kLong = "long container name one";
  TempDir dir;
  fs::create_directories(dir / "s");
  fs::create_directories(dir / "new");
  Bytes long_container = make_container(lip_bytes(3), riff_bytes(20));
  Bytes earlier_audio = riff_bytes(25, 7);
  write_file(dir / "s" / (kLong + ".xwm"), earlier_audio);
  write_file(dir / "s" / (kLong + ".fuz"), long_container);
  std::string x = short_name_of(dir / "s" / (kLong + ".xwm"));
  std::string f = short_name_of(dir / "s" / (kLong + ".fuz"));
  if (x.size() < 5 || f.size() < 5)
    GTEST_SKIP() << "this volume gives files no short names";
  x.resize(x.size() - 4);
  f.resize(f.size() - 4);
  if (c.args[0] == "-e") {
    write_file(dir / "s" / (x + ".fuz"),
               make_container(lip_bytes(4), riff_bytes(21, 1)));
  } else {
    write_file(dir / "new" / (f + ".xwm"), riff_bytes(30, 2));
    write_file(dir / "s" / (f + ".lip"), lip_bytes(5));
  }
  std::vector<std::string> args;
  for (const std::string& arg : c.args) args.push_back(with_stems(arg, x, f));
  std::vector<std::string> before = list_dir(dir / "s");
  RunResult result = run_tool(dir.path(), args);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, c.summary);
  EXPECT_EQ(read_log(dir.path()),
            system_entry(c.what, with_stems(c.shown, x, f),
                         "it is another file's short (8.3) name, which the "
                         "tool does not write through"));
  // Nothing of a file that is not there: the lists tell.
  auto held = [&dir](const std::string& name) {
    fs::path path = dir / "s" / name;
    return fs::exists(path) ? read_file(path) : Bytes();
  };
  EXPECT_EQ(held(kLong + ".fuz"), long_container);
  EXPECT_EQ(held(kLong + ".xwm"), c.long_done ? riff_bytes(20) : earlier_audio);
  if (c.long_done) {
    EXPECT_EQ(held(kLong + ".lip"), lip_bytes(3));
    before.push_back(kLong + ".lip");
    std::sort(before.begin(), before.end());
  }
  EXPECT_EQ(list_dir(dir / "s"), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShortNames,
    testing::Values(
        ShortNameCase{"extraction",
                      {"-e", "s/X.fuz", "/l"},
                      "unable to open file for writing",
                      "s/X.xwm",
                      "",
                      false},
        ShortNameCase{"folder extraction",
                      {"-e", "s", "/l"},
                      "unable to open file for writing",
                      "s\\X.xwm",
                      "1 container done, 1 failed (see errors.log)\n",
                      true},
        ShortNameCase{"replacement",
                      {"-i", "s/F.FUZ", "new/F.xwm"},
                      "unable to open file for writing",
                      "s/F.FUZ",
                      "",
                      false},
        ShortNameCase{"rebuild",
                      {"-i", "s/F.FUZ", "new/F.xwm", "/l"},
                      "unable to create file",
                      "s/F.FUZ",
                      "",
                      false},
        ShortNameCase{"folder replacement",
                      {"-i", "s", "new"},
                      "unable to open file for writing",
                      "s\\F.fuz",
                      "0 containers done, 1 failed (see errors.log)\n",
                      false},
        ShortNameCase{"folder rebuild",
                      {"-i", "s", "new", "/l"},
                      "unable to create file",
                      "s\\F.fuz",
                      "0 containers done, 1 failed (see errors.log)\n",
                      false}));

// What errors.log may go through is decided by who owns it: a file this
// user made is its own; the system's folder on Windows (TrustedInstaller's)
// and, under Wine, the host's root folder (root's, which Wine shows as an
// account of no user) are another's. Wine run as root owns that folder too:
// the case is skipped there, and wine_unprivileged_permissions runs it as
// nobody.
TEST(WindowsFiles, AnotherUsersFileIsToldFromTheUsersOwn) {
  TempDir dir;
  write_file(dir / "mine", {});
  auto owned = [](const fs::path& path) {
    HANDLE handle = CreateFileW(
        path.c_str(), READ_CONTROL,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE) << path;
    if (handle == INVALID_HANDLE_VALUE) return false;
    bool own = owned_by_user_or_system(handle);
    CloseHandle(handle);
    return own;
  };
  EXPECT_TRUE(owned(dir / "mine"));
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  bool wine = ntdll && GetProcAddress(ntdll, "wine_get_version");
  std::wstring system(MAX_PATH, L'\0');
  system.resize(GetWindowsDirectoryW(&system[0], MAX_PATH));
  bool others_owned = owned(wine ? fs::path(L"Z:\\") : fs::path(system));
  if (wine && others_owned)
    GTEST_SKIP() << "the host's root folder is this user's own (Wine run as "
                    "root); wine_unprivileged_permissions runs it as nobody";
  EXPECT_FALSE(others_owned);
}

// The link at errors.log, made here, or why none could be made. Wine 8
// answers CreateSymbolicLinkW with success and makes nothing.
std::string make_log_link(const fs::path& log, const fs::path& target) {
  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE, which the headers lack.
  const DWORD kUnprivileged = 0x2;
  if (!CreateSymbolicLinkW(log.c_str(), target.c_str(), kUnprivileged))
    return "no symbolic link could be made (Windows needs developer mode or "
           "the privilege to make one): " +
           std::to_string(GetLastError());
  DWORD attributes = GetFileAttributesW(log.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return "this system makes no symbolic link that its programs see as one "
           "(Wine 8 answers success and makes none)";
  return std::string();
}

// Gives the link to the local service account, as if another user had made
// it, or says why it could not (it takes an administrator's restore
// privilege).
std::string give_link_away(const fs::path& link) {
  HANDLE token = nullptr;
  LUID restore{};
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) {
    TOKEN_PRIVILEGES wanted{};
    wanted.PrivilegeCount = 1;
    if (LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &restore)) {
      wanted.Privileges[0].Luid = restore;
      wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
      AdjustTokenPrivileges(token, FALSE, &wanted, 0, nullptr, nullptr);
    }
    CloseHandle(token);
  }
  HANDLE handle = CreateFileW(
      link.c_str(), WRITE_OWNER | READ_CONTROL,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return "the link could not be opened to change its owner";
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID service = nullptr;
  bool given =
      AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SERVICE_RID, 0, 0, 0, 0,
                               0, 0, 0, &service) &&
      SetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                      service, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
      !owned_by_user_or_system(handle);
  if (service) FreeSid(service);
  CloseHandle(handle);
  return given ? std::string()
               : "the link could not be given to another user (it takes "
                 "an administrator's restore privilege)";
}

// errors.log that is a symbolic link is followed while this user owns it;
// one that another user owns is never followed: the run ends with status 2
// and writes nothing anywhere (its standard error is no terminal).
TEST(WindowsFiles, AnErrorLogLinkIsFollowedOnlyWhenTheUserOwnsIt) {
  TempDir dir;
  fs::create_directories(dir / "elsewhere");
  fs::path target = dir / "elsewhere" / "log.txt";
  write_file(target, {});
  std::string why_not = make_log_link(dir / "errors.log", target);
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  RunResult own = run_tool(dir.path(), {"-e", "missing.fuz"});
  EXPECT_EQ(own.status, 1);
  Bytes logged = read_file(target);
  EXPECT_EQ(std::string(logged.begin(), logged.end()),
            platform_text(system_entry("unable to open file for reading",
                                       "missing.fuz", error_text(ENOENT))));
  why_not = give_link_away(dir / "errors.log");
  if (!why_not.empty()) GTEST_SKIP() << why_not << "; the user's own link ran";
  RunResult foreign = run_tool(dir.path(), {"-e", "missing.fuz"});
  EXPECT_EQ(foreign.status, 2);
  EXPECT_EQ(foreign.out, "");
  EXPECT_EQ(foreign.err, "");
  EXPECT_EQ(read_file(target), logged);
}

#endif  // _WIN32

// --- Names and logged text ------------------------------------------------

// Derived names replace the last four characters, never bytes: a name in
// any script, or one holding bytes (Linux) or unpaired surrogates (Windows)
// that are no UTF-8, gives outputs named exactly after it.
TEST(Names, DerivedNamesKeepEveryCharacterWhole) {
  TempDir dir;
  struct Case {
    std::string stem;  // before the four characters replaced
    std::string last_four;
  } cases[] = {
      {"\xD0\xB3\xD0\xBE\xD0\xBB\xD0\xBE\xD1\x81",
       ".\xD1\x84\xD1\x83\xD0\xB7"},  // голос.фуз
      {"\xE2\x82\xAC",
       "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},  // €€€€€
      {"a\xED\xA0\x80", ".fuz"},  // a lone surrogate, coded as Windows keeps it
  };
  std::size_t made = 0;
  std::string skipped;
  for (const Case& c : cases) {
    Bytes lip = lip_bytes(7);
    Bytes xwm = riff_bytes(25);
    try {
      write_file(dir.path() / native_name(c.stem + c.last_four),
                 make_container(lip, xwm));
    } catch (const std::runtime_error&) {
      // Wine keeps Windows names as UTF-8 on the host, which has no form
      // for an unpaired surrogate; NTFS takes it.
      ASSERT_EQ(c.stem, "a\xED\xA0\x80") << "only that name may be refused";
      skipped =
          "a name with an unpaired surrogate: this system keeps no "
          "such name";
      continue;
    }
    ++made;
    RunResult result = run_tool(dir.path(), {"-e", c.stem + c.last_four, "/l"});
    EXPECT_EQ(result.status, 0) << read_log(dir.path());
    EXPECT_EQ(read_file(dir.path() / native_name(c.stem + ".xwm")), xwm);
    EXPECT_EQ(read_file(dir.path() / native_name(c.stem + ".lip")), lip);
  }
  EXPECT_EQ(read_log(dir.path()), "");
  EXPECT_EQ(list_dir(dir.path()).size(), 3 * made + 1)  // and errors.log
      << testing::PrintToString(list_dir(dir.path()));
  if (!skipped.empty()) GTEST_SKIP() << skipped << "; the others ran";
}

// Names whose derived forms would split a character, and arguments holding
// unpaired surrogates (on Windows; bytes that are no UTF-8 on Linux), even
// ignored ones: each run ends with its status and at most its one entry.
TEST(Names, AnyArgumentEndsWithAStatusAndOneEntry) {
  TempDir dir;
  write_file(dir / "voice.fuz", make_container(lip_bytes(3), riff_bytes(20)));
  const std::string lone = "\xED\xA0\x80";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string log;
  } cases[] = {
      {{"-e",
        "Stra\xC3\x9F"
        "e01"},
       1,
       system_entry("unable to open file for reading",
                    "Stra\xC3\x9F"
                    "e01",
                    error_text(ENOENT))},
      {{"-e", "a" + lone + "b.fuz"},
       1,
       system_entry("unable to open file for reading", "a" + lone + "b.fuz",
                    error_text(ENOENT))},
      {{"-e", "voice.fuz", lone, "ignored" + lone}, 0, ""},
#ifdef _WIN32
      {{"-" + lone, "voice.fuz"}, 1, entry("invalid command: -" + lone)},
#else
      // Three bytes that are no UTF-8 are three characters here.
      {{"-" + lone, "voice.fuz"}, 1, entry("invalid first argument: -" + lone)},
#endif
  };
  for (const Case& c : cases) {
    fs::remove(dir / "errors.log");
    EXPECT_EQ(run_tool(dir.path(), c.args).status, c.status);
    EXPECT_EQ(read_log(dir.path()), c.log);
  }
}

// A logged name or argument can never add a line to the log: control
// characters are written escaped, and the rest as it stands.
TEST(Names, ControlCharactersInLoggedNamesAreEscaped) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string log;
  } cases[] = {
      {{"-e", "a\nvostrel.exe - fake.fuz"},
       system_entry("unable to open file for reading",
                    "a\\nvostrel.exe - fake.fuz", error_text(ENOENT))},
      {{"-e", "tab\there\r.fuz\x1b\x7f"},
       system_entry("unable to open file for reading",
                    "tab\\there\\r.fuz\\x1b\\x7f", error_text(ENOENT))},
      {{"-\x01", "voice.fuz"}, entry("invalid command: -\\x01")},
      {{"-e", "back\\slash.fuz"},
       system_entry("unable to open file for reading", "back\\slash.fuz",
                    error_text(ENOENT))},
  };
  [[maybe_unused]] bool skipped = false;
  for (const Case& c : cases) {
#ifdef _WIN32
    // Windows refuses control characters in names before any file opens;
    // its message is its own.
    if (c.args[1].find_first_of("\n\t\r\x1b") != std::string::npos) {
      skipped = true;
      continue;
    }
#endif
    fs::remove(dir / "errors.log");
    EXPECT_EQ(run_tool(dir.path(), c.args).status, 1);
    EXPECT_EQ(read_log(dir.path()), c.log);
  }
  if (skipped) {
    GTEST_SKIP() << "names with control characters: Windows refuses them "
                    "with a message of its own; the others ran";
  }
}

}  // namespace
