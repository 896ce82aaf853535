// Starting the tool as a child process on POSIX systems.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "gtest/gtest.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

const uid_t kNobody = 65534;

std::vector<std::string> wrapper_words() {
  std::vector<std::string> words;
  const char* wrapper = std::getenv("VOSTREL_TEST_WRAPPER");
  std::string word;
  for (const char* c = wrapper ? wrapper : ""; *c; ++c) {
    if (*c == ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += *c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

// The descriptor the child gets for one standard stream, or -1 for none.
// Close-on-exec, so that runs started at once by other threads do not
// inherit them; dup2 clears the flag on the child's own copies.
// A full pipe's reader is put in `*kept_reader`, for the caller to close once
// the run has ended.
int open_stream(Stream kind, const fs::path& path, int* kept_reader) {
  if (kind == Stream::kClosed) return -1;
  if (kind == Stream::kBrokenPipe || kind == Stream::kFullPipe) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    if (kind == Stream::kBrokenPipe) {
      close(ends[0]);
      return ends[1];
    }
    *kept_reader = ends[0];
    // Filled without waiting, then handed on as a shell hands on a pipe:
    // one whose writes wait.
    int flags = fcntl(ends[1], F_GETFL);
    fcntl(ends[1], F_SETFL, flags | O_NONBLOCK);
    const char filler[4096] = {};
    while (write(ends[1], filler, sizeof filler) > 0) {
    }
    while (write(ends[1], filler, 1) > 0) {
    }
    fcntl(ends[1], F_SETFL, flags);
    return ends[1];
  }
  return path.empty() ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                      : open(path.c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

// Waits for a temporary file of the tool to appear in the folder being
// watched, then signals the tool. Gives up when the tool has ended.
void signal_on_temp_file(int watch, pid_t pid, int signal_number) {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd ready{watch, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) {
      // Ended already? Asked without reaping, which the caller does.
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid != 0)
        return;
      continue;
    }
    ssize_t length = read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < length;) {
      const inotify_event* event =
          reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && std::strncmp(event->name, "vostrel-", 8) == 0) {
        kill(pid, signal_number);
        return;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// Kills the run's process group (the tool and whatever wrapper runs it) once
// its time is up, unless the run has ended by then.
class Deadline {
 public:
  Deadline(pid_t group, double seconds)
      : thread_([this, group, seconds] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!ended_changed_.wait_for(lock,
                                       std::chrono::duration<double>(seconds),
                                       [this] { return ended_; })) {
            killed_ = true;
            kill(-group, SIGKILL);
          }
        }) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { end(); }
  // Once the run is reaped: whether it had to be killed.
  bool end() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    ended_changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    return killed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_changed_;
  bool ended_ = false;
  bool killed_ = false;
  std::thread thread_;
};

// The strace words that stop the tool at the call StopAt names, writing its
// trace to `trace`.
std::vector<std::string> stopping_strace(const StopAt& stop,
                                         const fs::path& trace) {
  // A call is tampered with only where it is traced.
  std::string traced = stop.calls;
  if (!stop.fault.empty())
    traced += "," + stop.fault.substr(0, stop.fault.find(':'));
  std::vector<std::string> words = {
      "strace", "-f", "-qq", "-o", trace.string(), "-e", "trace=" + traced};
  for (const std::string& path : stop.paths) {
    words.push_back("-P");
    words.push_back(path);
  }
  words.push_back("-e");
  words.push_back("inject=" + stop.calls +
                  ":signal=SIGSTOP:when=" + std::to_string(stop.when));
  if (!stop.fault.empty()) {
    words.push_back("-e");
    words.push_back("inject=" + stop.fault);
  }
  return words;
}

// Follows the trace until the run ends: at the tool's first stop it runs the
// action, and every stop (a thread of the tool can reach the call too) is
// let go on. Answers whether the tool stopped.
bool follow_stops(const fs::path& trace, const StopAt& stop,
                  const std::atomic<bool>& ended) {
  const std::string kStopped = " --- stopped by SIGSTOP ---";
  bool reached = false;
  std::string pending;
  std::ifstream in;
  for (;;) {
    bool was_ended = ended.load();
    if (!in.is_open()) in.open(trace);
    if (in.is_open()) {
      in.clear();
      for (char buffer[4096]; in.read(buffer, sizeof buffer) || in.gcount();)
        pending.append(buffer, static_cast<std::size_t>(in.gcount()));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;
           pending.erase(0, end + 1)) {
        std::string line = pending.substr(0, end);
        if (line.size() < kStopped.size() ||
            line.compare(line.size() - kStopped.size(), kStopped.size(),
                         kStopped) != 0)
          continue;
        pid_t stopped = static_cast<pid_t>(std::atol(line.c_str()));
        if (!reached && stop.while_stopped) stop.while_stopped();
        reached = true;
        // A thread's id names its whole process to kill.
        if (stop.signal != 0) kill(stopped, stop.signal);
        kill(stopped, SIGCONT);
      }
    }
    if (was_ended) return reached;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A copy of the built tool in a folder of its own that every user may enter
// and run from. The build tree may lie where an unprivileged user cannot go
// (a clone in root's home, mode 700): the tool run as that user, or a
// wrapper run as that user, would then not start at all.
class ReachableTool {
 public:
  ReachableTool() {
    std::string dir_template =
        (fs::temp_directory_path() / "vostrel-tool-XXXXXX").string();
    if (mkdtemp(dir_template.data()) == nullptr)
      throw std::runtime_error("cannot make a folder for the tool's copy");
    dir_ = dir_template;
    path_ = dir_ / fs::path(tool_binary()).filename();
    fs::copy_file(tool_binary(), path_);
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec);
  }
  ~ReachableTool() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  ReachableTool(const ReachableTool&) = delete;
  ReachableTool& operator=(const ReachableTool&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path dir_;
  fs::path path_;
};

const fs::path& reachable_tool() {
  static const ReachableTool tool;
  return tool.path();
}

// What a child that never reached the tool reports back through its pipe.
struct StartFailure {
  int step;  // one of the steps below
  int error;
};
enum StartStep { kChangeDirectory, kDropPrivileges, kExecute };

std::string start_failure_text(const StartFailure& failure,
                               const std::string& program, const fs::path& dir,
                               bool unprivileged) {
  std::string as_user =
      unprivileged ? " as uid " + std::to_string(kNobody) : std::string();
  std::string what;
  switch (failure.step) {
    case kChangeDirectory:
      what = "could not enter " + dir.string() + as_user;
      break;
    case kDropPrivileges:
      what = "could not drop the privileges of the child";
      break;
    default:
      what = "could not execute " + program + as_user;
      break;
  }
  return "the tool was not started: " + what + ": " +
         std::strerror(failure.error);
}

}  // namespace

bool running_under_wrapper() { return !wrapper_words().empty(); }

std::string why_no_terminal() {
  // Both sides are opened, as a run with Stream::kTerminal opens them: where
  // /dev/pts is missing, /dev/ptmx itself may exist and still fail.
  int reader = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (reader < 0)
    return std::string("no pseudo-terminal can be opened here: /dev/ptmx: ") +
           std::strerror(errno);
  std::string why;
  const char* name = nullptr;
  if (grantpt(reader) != 0 || unlockpt(reader) != 0 ||
      (name = ptsname(reader)) == nullptr) {
    why = std::string("no pseudo-terminal can be set up here: ") +
          std::strerror(errno);
  } else {
    int other_side = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (other_side < 0)
      why = std::string("no pseudo-terminal can be opened here: ") + name +
            ": " + std::strerror(errno);
    else
      close(other_side);
  }
  close(reader);
  return why;
}

unsigned unprivileged_uid() { return getuid() == 0 ? kNobody : getuid(); }

bool as_unprivileged_user(const std::function<bool()>& change) {
  pid_t pid = fork();
  if (pid == 0) {
    if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 ||
                          setuid(kNobody) != 0))
      _exit(3);
    _exit(change() ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

SmallDisk::SmallDisk(const fs::path& dir, const std::string& options)
    : dir_(dir) {
  std::string command = "mount -t tmpfs -o '" + options + "' vostrel-test '" +
                        dir.string() + "' 2>/dev/null";
  mounted_ = getuid() == 0 && std::system(command.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  if (mounted_) (void)std::system(("umount '" + dir_.string() + "'").c_str());
}

int spawn_and_wait(const fs::path& dir, const std::vector<std::string>& args,
                   const fs::path& out_path, const fs::path& err_path,
                   const RunOptions& options, int* signal_number) {
  // Everything the child needs is made before fork: only async-signal-safe
  // calls may follow it in a process with threads.
  bool drop_privileges = options.unprivileged && getuid() == 0;
  bool wrapped = running_under_wrapper();
  std::vector<std::string> command = wrapper_words();
  command.insert(command.end(), options.wrapper.begin(), options.wrapper.end());
  fs::path trace;
  if (options.stop_at) {
    static std::atomic<int> traces{0};
    trace = fs::temp_directory_path() /
            ("vostrel-trace-" + std::to_string(getpid()) + "-" +
             std::to_string(traces++));
    std::vector<std::string> strace = stopping_strace(*options.stop_at, trace);
    command.insert(command.end(), strace.begin(), strace.end());
  }
  double time_limit = options.time_limit_seconds;
  if (time_limit <= 0) {
    time_limit = kToolTimeLimitSeconds;
    if (wrapped || !options.wrapper.empty() || options.stop_at)
      time_limit *= 10;
  }
  command.push_back(drop_privileges ? reachable_tool().string()
                                    : tool_binary());
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  int kept_readers[2] = {-1, -1};
  int out = open_stream(options.out, out_path, &kept_readers[0]);
  int err = -1;
  int err_reader = -1;
  if (options.err == Stream::kTerminal) {
    // What the tool writes to a terminal the test reads from its other side.
    err_reader = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (err_reader < 0 || grantpt(err_reader) != 0 || unlockpt(err_reader) != 0)
      return -1;
    err = open(ptsname(err_reader), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (err < 0) return -1;
  } else if (options.file_size_limit != 0 && options.err == Stream::kCaptured) {
    // A size limit binds every file the tool writes, a captured stream as
    // well: standard error then goes through a pipe, which it does not
    // bind, and the test writes what came through into the file.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    err_reader = ends[0];
    err = ends[1];
  } else {
    err = open_stream(options.err, err_path, &kept_readers[1]);
  }
  if ((out < 0 && options.out != Stream::kClosed) ||
      (err < 0 && options.err != Stream::kClosed))
    return -1;
  int watch = -1;
  if (options.signal_on_temp_file != 0) {
    watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, dir.c_str(), IN_CREATE) < 0)
      return -1;
  }
  // A child that cannot start the tool says why through this pipe; a child
  // that can closes it by its exec, and the parent reads nothing.
  int started[2];
  if (pipe2(started, O_CLOEXEC) != 0) return -1;
  auto give_up = [&started](StartStep step) {
    StartFailure failure{step, errno};
    ssize_t written = write(started[1], &failure, sizeof failure);
    static_cast<void>(written);
    _exit(127);
  };

  pid_t pid = fork();
  if (pid == 0) {
    close(started[0]);
    // A group of its own, as a shell gives each job: a run past its time is
    // killed with whatever wrapper runs it, and nothing else.
    setpgid(0, 0);
    // The tool starts as a user's shell would start it: every signal with
    // its default action and none blocked, whatever the test runner set.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    // Only where a test asks for it, as nohup does for SIGHUP.
    if (options.ignored_signal != 0) signal(options.ignored_signal, SIG_IGN);
    if (options.umask >= 0) umask(static_cast<mode_t>(options.umask));
    if (chdir(dir.c_str()) != 0) give_up(kChangeDirectory);
    if (out >= 0)
      dup2(out, 1);
    else
      close(1);
    if (err >= 0)
      dup2(err, 2);
    else
      close(2);
    if (options.file_size_limit != 0) {
      // A wrapper such as valgrind writes files of its own before the tool
      // starts and would die of the limit's signal first; the tool itself
      // is shown to need no such help by the runs without a wrapper.
      if (wrapped) signal(SIGXFSZ, SIG_IGN);
      rlimit limit{options.file_size_limit, options.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.address_space_limit != 0) {
      rlimit limit{options.address_space_limit, options.address_space_limit};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (options.open_files_hard != 0) {
      rlimit limit{options.open_files_soft, options.open_files_hard};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (drop_privileges && (setgroups(0, nullptr) != 0 ||
                            setgid(kNobody) != 0 || setuid(kNobody) != 0))
      give_up(kDropPrivileges);
    execvp(argv[0], argv.data());
    give_up(kExecute);
  }
  close(started[1]);
  // Set by the parent too, so that the group exists before any kill.
  if (pid > 0) setpgid(pid, pid);
  Deadline deadline(pid > 0 ? pid : getpid(), time_limit);
  std::atomic<bool> ended{false};
  bool stopped = false;
  std::thread stops;
  if (options.stop_at && pid > 0)
    stops = std::thread([&trace, &options, &ended, &stopped] {
      stopped = follow_stops(trace, *options.stop_at, ended);
    });
  StartFailure failure{};
  ssize_t got;
  do {
    got = read(started[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close(started[0]);
  if (out >= 0) close(out);
  if (err >= 0) close(err);
  std::thread drain;
  if (err_reader >= 0) {
    drain = std::thread([err_reader, err_path] {
      std::ofstream file(err_path, std::ios::binary);
      char buffer[4096];
      // A terminal's other side answers EIO once the tool has closed it.
      for (ssize_t got; (got = read(err_reader, buffer, sizeof buffer)) > 0;)
        file.write(buffer, got);
      close(err_reader);
    });
  }
  if (watch >= 0) {
    if (pid > 0) signal_on_temp_file(watch, pid, options.signal_on_temp_file);
    close(watch);
  }
  int status = 0;
  if (signal_number) *signal_number = 0;
  bool reaped = pid > 0 && waitpid(pid, &status, 0) == pid;
  bool killed = deadline.end();
  ended = true;
  for (int reader : kept_readers)
    if (reader >= 0) close(reader);
  if (stops.joinable()) stops.join();
  if (!trace.empty()) {
    std::error_code ec;
    fs::remove(trace, ec);
  }
  if (drain.joinable()) drain.join();
  if (!reaped) return -1;
  std::string shown_command;
  for (const std::string& word : command) shown_command += " " + word;
  if (killed) {
    fail_killed_run(time_limit, shown_command);
    return kToolKilled;
  }
  if (options.stop_at && !stopped &&
      got != static_cast<ssize_t>(sizeof failure)) {
    ADD_FAILURE() << "the tool never made call " << options.stop_at->when
                  << " of " << options.stop_at->calls << ":" << shown_command;
    return kToolKilled;
  }
  if (got == static_cast<ssize_t>(sizeof failure)) {
    ADD_FAILURE() << start_failure_text(failure, argv[0], dir, drop_privileges);
    return kToolNotStarted;
  }
  if (WIFSIGNALED(status) && signal_number) *signal_number = WTERMSIG(status);
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
