#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "fileio/base/system.h"
#include "fileio/base/termination.h"

namespace {

// What a termination signal must remove: the temporary files in the
// folders of the files being replaced. A slot is set before its file is
// created, cleared only once it is gone or renamed, and read by the handler
// alone; its name is cleared first and set last, so the handler never pairs
// a name with another file's folder.
struct Watched {
  bool taken = false;  // by the run, which alone sets and clears slots
  std::atomic<int> folder{-1};
  std::atomic<const char*> name{nullptr};
};
Watched g_watched[kMaxTemporaryFiles];
// An output written over an earlier file, emptied by a termination signal.
std::atomic<int> g_empty_fd{-1};

// Every signal whose default action ends the process and that a program can
// catch. SIGKILL cannot be caught: it leaves the temporary file behind.
const int kTerminatingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
    SIGFPE,    SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
    SIGXCPU,   SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGIO
    SIGIO,
#endif
};

void fill_terminating_set(sigset_t* set) {
  sigemptyset(set);
  for (int signal_number : kTerminatingSignals) sigaddset(set, signal_number);
#ifdef SIGRTMIN
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
    sigaddset(set, signal_number);
#endif
}

extern "C" void clean_up_on_signal(int signal_number) {
  int saved = errno;
  for (Watched& watched : g_watched) {
    const char* name = watched.name.load();
    if (name) unlinkat(watched.folder.load(), name, 0);
  }
  int output = g_empty_fd.load();
  if (output >= 0) (void)ftruncate(output, 0);
  errno = saved;
  // The handler was reset to the default and the signal is blocked while it
  // runs: once it returns, the signal ends the process the way it would
  // have without the handler.
  (void)raise(signal_number);
}

void install_one(int signal_number, const struct sigaction& action) {
  struct sigaction old {};
  // A signal the caller ignores (nohup, a background job) stays ignored;
  // so do those the tool itself turns into failed writes.
  if (sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
    return;
  (void)sigaction(signal_number, &action, nullptr);
}

void install_cleanup_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = clean_up_on_signal;
  action.sa_flags = SA_RESETHAND;
  fill_terminating_set(&action.sa_mask);
  for (int signal_number : kTerminatingSignals)
    install_one(signal_number, action);
#ifdef SIGRTMIN
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
    install_one(signal_number, action);
#endif
}

// Whether they are held now: most runs of a tree never hold them.
bool g_held = false;
sigset_t g_mask_before_threads;

}  // namespace

int watch_temporary_file(int folder, const char* name) {
  install_cleanup_handlers();
  for (int i = 0; i < kMaxTemporaryFiles; ++i) {
    Watched& watched = g_watched[i];
    if (watched.taken) continue;
    watched.taken = true;
    watched.folder.store(folder);
    watched.name.store(name);
    return i;
  }
  return -1;
}

void forget_temporary_file(int watch) {
  if (watch < 0 || watch >= kMaxTemporaryFiles) return;
  g_watched[watch].name.store(nullptr);
  g_watched[watch].taken = false;
}

void empty_on_termination_signal(int fd) {
  if (fd >= 0) install_cleanup_handlers();
  g_empty_fd.store(fd);
}

void keep_termination_signals_from_new_threads() {
  sigset_t set;
  fill_terminating_set(&set);
  (void)pthread_sigmask(SIG_BLOCK, &set, &g_mask_before_threads);
}

void end_keeping_termination_signals_from_new_threads() {
  (void)pthread_sigmask(SIG_SETMASK, &g_mask_before_threads, nullptr);
}

void hold_termination_signals() {
  sigset_t set;
  fill_terminating_set(&set);
  (void)sigprocmask(SIG_BLOCK, &set, nullptr);
  g_held = true;
}

void release_termination_signals() {
  if (!g_held) return;
  g_held = false;
  sigset_t set;
  fill_terminating_set(&set);
  (void)sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void wait_until_writable(int fd) {
  pollfd ready{fd, POLLOUT, 0};
  int result = retry_interrupted([&] { return poll(&ready, 1, 0); });
  // Writable now, or a descriptor the write itself fails on.
  if (result != 0) return;
  bool held = g_held;
  release_termination_signals();
  (void)retry_interrupted([&] { return poll(&ready, 1, -1); });
  if (held) hold_termination_signals();
}
