// Helpers shared by the tests: scratch directories, byte fixtures and a way
// to run the built tool as a user would.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fileio/base/words.h"
#include "fileio/folder/folder.h"
#include "fileio/log/error_log.h"

using Bytes = std::vector<unsigned char>;

// Names as the user gives them on the command line, their folders held for
// the test.
class Given {
 public:
  FileRef operator()(const std::filesystem::path& path) {
    return folders_.file_in_held_folder(path.string());
  }

 private:
  GivenFolders folders_;
};

// Tests of what a platform does not have are skipped there, and only those.
#ifdef _WIN32
#define SKIP_WITHOUT_FILE_SIZE_LIMITS()                                   \
  GTEST_SKIP() << "Windows sets no limit on the size of files a process " \
                  "writes"
#define SKIP_WITHOUT_LINKS_AND_MODES() \
  GTEST_SKIP()                         \
      << "symbolic links and POSIX permission bits are not used on Windows"
constexpr bool kHasLinksAndModes = false;
#else
#define SKIP_WITHOUT_FILE_SIZE_LIMITS()
#define SKIP_WITHOUT_LINKS_AND_MODES()
constexpr bool kHasLinksAndModes = true;
#endif

// Why the tool cannot be run under strace here, which changes the system's
// answers to it (Linux only; not under another wrapper): empty where it can.
std::string why_no_strace();
#define SKIP_WITHOUT_STRACE() \
  if (std::string why = why_no_strace(); !why.empty()) GTEST_SKIP() << why
#ifndef _WIN32
// Why no pseudo-terminal can be had here (a chroot or container with
// /dev/ptmx but no /dev/pts mounted, for one): empty where one can.
std::string why_no_terminal();
#define SKIP_WITHOUT_TERMINAL() \
  if (std::string why = why_no_terminal(); !why.empty()) GTEST_SKIP() << why
#endif
// The wrapper that runs the tool under strace, its threads too, with the
// system's answers changed as `inject` says.
std::vector<std::string> strace_injecting(const std::string& inject);

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

Bytes bytes_of(const std::string& text);
// bytes[from, to).
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to);
// One log entry without a system error: "vostrel.exe - <text>" and a line
// break.
std::string entry(const std::string& text);
Bytes concat(std::initializer_list<Bytes> parts);
// `size` bytes that start with "RIFF" and then count upwards, so that any
// misplaced or missing byte shows.
Bytes riff_bytes(std::size_t size, unsigned char seed = 0);
// `size` bytes of a pattern unlike riff_bytes.
Bytes lip_bytes(std::size_t size);
// `size` bytes that start with "RIFF" and then hold each 4-byte word's own
// offset: unlike riff_bytes, whose pattern repeats every 256 bytes, no
// stretch of it equals another, so a stretch copied twice or to the wrong
// place shows however long it is.
Bytes numbered_bytes(std::size_t size);
// A container whose header records `lip.size()` in bytes 8 and 9.
Bytes make_container(const Bytes& lip, const Bytes& xwm,
                     std::uint32_t version = 1, std::uint16_t reserved = 0);

// A name given as the tool takes it (UTF-8, or WTF-8 on Windows) as the
// platform's own path, unchanged byte for byte or unit for unit.
std::filesystem::path native_name(const std::string& name);

void write_file(const std::filesystem::path& path, const Bytes& bytes);
Bytes read_file(const std::filesystem::path& path);
std::string read_text(const std::filesystem::path& path);
// The names in a directory, sorted.
std::vector<std::string> list_dir(const std::filesystem::path& dir);

struct RunResult {
  int status = -1;  // exit status, or -1 when the tool did not exit normally
  int signal = 0;   // the signal that ended the tool, if one did
  std::string out;  // line breaks as "\n" on every platform
  std::string err;
};

// How a standard stream of the tool is set up (POSIX only).
enum class Stream {
  kCaptured,    // a file the test reads back
  kClosed,      // no descriptor at all, as `>&-` leaves it
  kBrokenPipe,  // a pipe whose reader has gone
  // A pipe already full, whose reader is there but never reads (a pager
  // left paused): any write to it waits for as long as the run lasts.
  kFullPipe,
  kTerminal,  // a terminal (a pseudo-terminal the test reads back)
};

// A race ordered by the tool's own calls (POSIX, with strace): the tool is
// stopped right after its `when`-th call of `calls` (a strace set such as
// "openat" or "%file"; counted per thread and per call), limited to calls
// on `paths` (names as the tool passes them) where any are given,
// `while_stopped` runs, and the tool goes on. A run that never makes that
// call fails the test. Where `signal` is non-zero, it is sent to the tool
// as kill sends it (to the process, not to the thread that made the call)
// at every stop, before the tool goes on.
// Where `fault` is given (a call and its strace tampering, such as
// "renameat2:error=EIO:when=2"), that call, limited to `paths` too, fails so
// in the same run: one strace cannot be run under another.
struct StopAt {
  std::string calls;
  int when = 1;
  std::vector<std::string> paths;
  std::function<void()> while_stopped;
  int signal = 0;
  std::string fault = "";
};

// How long a run of the tool may take before the test kills it and fails:
// a tool that hangs must fail its test, not hold the suite. Runs under a
// wrapper (valgrind, strace) get ten times as long.
constexpr int kToolTimeLimitSeconds = 120;

struct RunOptions {
  // When non-zero, the most bytes any file the tool writes may hold. The
  // file-size signal keeps its default action, as in a user's shell.
  std::uint64_t file_size_limit = 0;
  Stream out = Stream::kCaptured;
  Stream err = Stream::kCaptured;
  // Runs the tool as a user without privileges (nobody), for whom
  // permission bits bind as they do for any ordinary user; the test's files
  // must be reachable by that user. A test run by an ordinary user runs the
  // tool as itself.
  bool unprivileged = false;
  // When non-zero, sends this signal to the tool as soon as a file whose
  // name starts with "vostrel-" appears in the run's folder.
  int signal_on_temp_file = 0;
  // The umask the tool starts with, as a shell that set one hands it on;
  // negative: the test runner's own.
  int umask = -1;
  // When non-zero, this signal is ignored when the tool starts, as nohup
  // leaves SIGHUP (POSIX only). Every other signal keeps its default.
  int ignored_signal = 0;
  // When non-zero, the most address space the tool may map (RLIMIT_AS).
  std::uint64_t address_space_limit = 0;
  // When non-zero, the descriptor limits the tool starts with
  // (RLIMIT_NOFILE), soft and hard, as a shell's ulimit leaves them.
  std::uint64_t open_files_soft = 0;
  std::uint64_t open_files_hard = 0;
  // A command that runs the tool, such as strace with a fault to inject;
  // put before the tool's path (and after VOSTREL_TEST_WRAPPER's words).
  std::vector<std::string> wrapper;
  std::optional<StopAt> stop_at;
  // Seconds; 0 for kToolTimeLimitSeconds (ten times that under a wrapper).
  double time_limit_seconds = 0;
};

// The tool the tests run: the one built beside them, or the copy that
// VOSTREL_TEST_BINARY names (for a user who cannot reach the build tree).
std::string tool_binary();

// Runs the built tool in `dir` with the given user arguments. When the
// environment names a wrapper in VOSTREL_TEST_WRAPPER (such as a valgrind
// command line), the tool runs under it. A tool that could not be started
// ends the test there, with the reason.
RunResult run_tool(const std::filesystem::path& dir,
                   const std::vector<std::string>& args,
                   const RunOptions& options = {});

// The text with its line breaks in the platform's convention (CRLF on
// Windows), as the tool writes its text files.
std::string platform_text(const std::string& text);

// The contents of dir/errors.log, with the platform's line breaks as "\n".
std::string read_log(const std::filesystem::path& dir);

// What spawn_and_wait answers when the tool could not be started at all (a
// folder or binary the user cannot reach); the reason is reported as a test
// failure, so that it never shows up as a missing errors.log.
constexpr int kToolNotStarted = -2;
// What spawn_and_wait answers for a tool it killed past its time limit (or
// that never reached the call of RunOptions::stop_at); the test has failed.
constexpr int kToolKilled = -3;

// Fails the test for a run killed past its time limit of `seconds`;
// `command` is the command line, from a space on.
void fail_killed_run(double seconds, const std::string& command);

// Starts the tool in `dir` and waits for it: its standard output and error
// go to the given files (to nowhere where a path is empty). Answers the exit
// status, -1 when the tool did not exit normally, or kToolNotStarted.
// A run as an unprivileged user starts a copy of the tool placed where every
// user can reach it, wherever the build tree lies.
int spawn_and_wait(const std::filesystem::path& dir,
                   const std::vector<std::string>& args,
                   const std::filesystem::path& out_path,
                   const std::filesystem::path& err_path,
                   const RunOptions& options, int* signal_number = nullptr);

// The user id the tool runs as with RunOptions::unprivileged.
unsigned unprivileged_uid();

// True when the tool runs under a wrapper, which makes each run far slower.
bool running_under_wrapper();

#ifndef _WIN32
// Runs `change` in a process of the unprivileged user's (nobody, when the
// tests run as root; the test's own user otherwise), as another user's
// program would act on files the tool works on; answers what it answered.
bool as_unprivileged_user(const std::function<bool()>& change);

// A small file system mounted on `dir` for the test (root only: mounted()
// is false elsewhere) and unmounted at its end, for a disk that fills up.
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& dir, const std::string& options);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};
#endif

// Runs one worker per entry of `worker_args` at once, each running the tool
// with those arguments `runs` times in `dir`, one run after the other;
// answers the exit status of every run.
std::vector<int> run_in_parallel(
    const std::filesystem::path& dir,
    const std::vector<std::vector<std::string>>& worker_args, int runs);

// The exact text of one log entry with a system error.
std::string system_entry(const std::string& what, const std::string& path,
                         const std::string& error_text);
std::string error_text(int errnum);

// The line a folder run ends with: each count with its noun (in the singular
// for one), the folders not read and the links left alone where there are
// any, and where the entries went (`see`) where any was written.
std::string summary(int done, int failed, int unread = 0, int links = 0,
                    const char* see = "errors.log");
