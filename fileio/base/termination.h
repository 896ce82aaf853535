// What a termination signal (Ctrl-C or a console close on Windows) finds to
// clean up before the process ends, and the holding of those signals over a
// replacement's rename. Nothing else in the tool knows the handler.
#pragma once

// The temporary files in flight, each removed by a termination signal. One
// is watched from before it is created until it is gone or renamed; a folder
// run has up to kMaxTemporaryFiles in flight at once. Watching answers the
// watch's number, or -1 when that many are watched already.
constexpr int kMaxTemporaryFiles = 72;
#ifdef _WIN32
int watch_temporary_file(const wchar_t* path);
#else
int watch_temporary_file(int folder, const char* name);
#endif
void forget_temporary_file(int watch);
#ifdef _WIN32
// A Ctrl-C's cleanup waits while a watched file is being created: run
// between the watch and the creation, it would find nothing there to remove
// and leave the file made next.
void begin_creating_watched_file();
void end_creating_watched_file();
#endif

#ifdef _WIN32
// Called as the run starts: a Ctrl-C that comes before the first temporary
// file then ends the run as one that comes later does, with the status of
// an interrupted process, where Wine's own handler gives 0. (On POSIX a
// signal's default action already does.)
void install_console_cleanup();
#endif

// While an output still holds earlier bytes past the new ones, a
// termination signal empties it: a run ended by one never leaves an output
// that looks whole. -1 watches none.
void empty_on_termination_signal(int fd);

// Threads started between these two take no termination signal: only the
// run's own thread does, whose handler blocks them all while it cleans up,
// so a second signal cannot end the process half way through.
void keep_termination_signals_from_new_threads();
void end_keeping_termination_signals_from_new_threads();

// From a rename until the run has flushed it, a signal waits: ended by one,
// the run must have left the old file or the new one whole and durable.
void hold_termination_signals();
// Lets the signals held since then take effect: for runs that go on to other
// files after one replacement.
void release_termination_signals();

#ifndef _WIN32
// Waits until `fd` takes a write without waiting. Held termination signals
// are let through for the wait, and one that comes ends the run there: they
// wait for the run's own moves and flushes, never for another program (a
// pipe that nobody reads). A signal held since the move still waits for
// whatever can be written at once.
void wait_until_writable(int fd);
#endif
