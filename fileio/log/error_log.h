// errors.log, the one place a run writes down its failures: one entry each,
// appended whole. Only the run writes entries; every other part of the tool
// hands it a Failure.
#pragma once

#include <cstdio>
#include <string>

#include "fileio/base/failure.h"
#include "fileio/base/file_id.h"

struct ErrorLog {
  std::FILE* file = nullptr;
  // Each entry also goes to standard error, which is a terminal, so that
  // whoever typed the command sees why it failed.
  bool echo_to_terminal = false;
  // The run's own opening made the file.
  bool created = false;
  // What file it is, where the system tells.
  bool identified = false;
  FileId id;
  // The log is one of the run's own files (divert_entries_if_the_log).
  bool to_standard_error = false;
  // Some entry ended on standard error rather than in the log.
  bool missed_an_entry = false;
  // Why the log could not be opened, where it could not.
  Cause open_error;
};

// Opens "errors.log" in the working directory for appending, without
// waiting for a reader should it be a pipe, nor later for room in one. Its
// file is null when it cannot be opened.
ErrorLog open_error_log();
void close_error_log(ErrorLog& log);
// Whether `id`, a file the run reads or writes, is the log's: every later
// entry then goes to standard error, as one appended would change that file.
bool divert_entries_if_the_log(ErrorLog& log, const FileId& id);
// Removes the empty file that the run's opening of the log made, where the
// log turned out to be one of the run's own files (a link named errors.log
// that led to a container that did not exist yet).
void remove_empty_log_the_run_made(const ErrorLog& log);
// A run that cannot open its log writes nothing anywhere, but for whoever
// typed the command at a terminal: it says there why.
void explain_missing_log(const ErrorLog& log);

// Appends the entry whole, in a single write, so that entries of tools
// running side by side never interleave. An entry the log cannot take whole,
// or not without waiting, is taken back from it and written whole to
// standard error, so that no failure goes unreported and no log holds the
// run.
void write_entry(ErrorLog& log, const Failure& failure);
// The platform's half of the error log.
namespace log_platform {
// The log opened, or null with *cause set.
std::FILE* open_for_appending(const char* name, bool* created, Cause* cause);
// Appends the entry whole, or answers false having left no piece of it (a
// pipe keeps what it took of an entry longer than it takes whole). A log that
// cannot take it now (a full pipe) is never waited for: it answers false.
bool append_whole(std::FILE* file, const std::string& entry);
}  // namespace log_platform
