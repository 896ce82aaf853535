#include <windows.h>

#include <atomic>

#include "fileio/base/termination.h"

namespace {

// The temporary files a console Ctrl-C, Ctrl-Break or close must remove. The
// file is open with delete sharing, so the handler's delete takes effect
// when the process ends and closes it.
std::atomic<const wchar_t*> g_cleanup_paths[kMaxTemporaryFiles];
// Set from just before a rename: a signal then waits for the run to let it
// through, so that the run ends with the old file or the new one whole.
std::atomic<bool> g_holding{false};
// A signal that came while held: it ends the run once released.
std::atomic<bool> g_pending{false};

// The status the console's own handler gives a process it ends. The
// handler ends the process itself with it rather than handing the event on:
// Wine's default handler would end it with status 0, which a caller takes
// for a success.
[[noreturn]] void end_as_interrupted() { ExitProcess(STATUS_CONTROL_C_EXIT); }

// Held by the run while it creates a watched file or begins holding, and by
// the cleanup from when it starts until the process ends, so that no file
// is created and no move begun after the cleanup looked.
SRWLOCK g_creating = SRWLOCK_INIT;

// Runs on a thread of its own, which the system starts for the event.
BOOL WINAPI clean_up_on_event(DWORD) {
  // Taken before holding is looked at: the run then cannot begin a move
  // between the look and the cleanup.
  AcquireSRWLockExclusive(&g_creating);
  if (g_holding.load()) {
    g_pending.store(true);
    ReleaseSRWLockExclusive(&g_creating);
    return TRUE;
  }
  for (std::atomic<const wchar_t*>& watched : g_cleanup_paths) {
    const wchar_t* path = watched.load();
    if (path) DeleteFileW(path);
  }
  end_as_interrupted();
}

}  // namespace

// Added to the chain, not in place of the caller's choice: a process
// started with Ctrl-C turned off (in a new process group) still ignores it,
// as a POSIX signal the caller ignores stays ignored.
void install_console_cleanup() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  SetConsoleCtrlHandler(clean_up_on_event, TRUE);
}

int watch_temporary_file(const wchar_t* path) {
  install_console_cleanup();
  for (int i = 0; i < kMaxTemporaryFiles; ++i) {
    const wchar_t* none = nullptr;
    if (g_cleanup_paths[i].compare_exchange_strong(none, path)) return i;
  }
  return -1;
}

void begin_creating_watched_file() { AcquireSRWLockExclusive(&g_creating); }
void end_creating_watched_file() { ReleaseSRWLockExclusive(&g_creating); }

void forget_temporary_file(int watch) {
  if (watch >= 0 && watch < kMaxTemporaryFiles)
    g_cleanup_paths[watch].store(nullptr);
}

// An output is emptied when it is opened here: no earlier bytes are ever
// left in it to watch.
void empty_on_termination_signal(int) {}

// A console event has a thread of its own, whatever the others do.
void keep_termination_signals_from_new_threads() {}
void end_keeping_termination_signals_from_new_threads() {}

void hold_termination_signals() {
  AcquireSRWLockExclusive(&g_creating);
  g_holding.store(true);
  ReleaseSRWLockExclusive(&g_creating);
}

void release_termination_signals() {
  if (!g_holding.exchange(false)) return;
  if (g_pending.exchange(false)) end_as_interrupted();
}
