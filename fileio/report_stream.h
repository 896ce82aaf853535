// Where a failing function writes its one message: the run's error log or,
// in one case, standard error.
#pragma once

#include <cstdio>
#include <string>

struct ReportStream {
  std::FILE* file = nullptr;
  // The error log gets whole entries in the platform's text convention and
  // is closed when done with; any other stream (standard error) is only
  // flushed, so that its descriptor is never handed to a file opened later
  // in the run.
  bool is_error_log = false;
  // A run over a tree of containers takes one entry for each container that
  // fails: close_report then leaves the stream open, and the run closes it
  // at its end with finish_report.
  bool closed_at_end = false;
  // Error log only: each entry also goes to standard error, which is a
  // terminal, so that whoever typed the command sees why it failed.
  bool echo_to_terminal = false;
  // Error log only: the log is one of the run's own files (a container
  // named errors.log, or a link to it), which an entry would change; its
  // entries go to standard error instead.
  bool divert_to_standard_error = false;
  // Error log only: the run's own opening made the file.
  bool created = false;
  // Error log only: what file it is (device and inode; on Windows volume and
  // file index), where the system tells.
  bool identified = false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
};

// An error number of the tool's own, beyond those of any C library: the
// file is held open by another program that shares it with nobody.
constexpr int kErrorFileInUse = 0x7F00;

// Opens "errors.log" in the working directory for appending, without
// waiting for a reader should it be a pipe. The stream's file is null when
// it cannot be opened.
ReportStream open_error_log();
ReportStream standard_error_report();

// Every entry starts with the program's name and reaches the file in a single
// write, so entries of tools running side by side never interleave. An
// entry the log cannot take whole is taken back from it and written whole
// to standard error, so that no failure goes unreported.
void report_line(ReportStream& report, const std::string& text);
// "<what>: <path>"
void report_path(ReportStream& report, const std::string& what,
                 const std::string& path);
// "<what>: <path>", then the system's text for errnum and an empty line.
void report_system_error(ReportStream& report, const std::string& what,
                         const std::string& path, int errnum);
// The system's text for an error number, or the tool's own.
std::string system_error_text(int errnum);

// Safe to call on a stream that is already closed.
void close_report(ReportStream& report);
// Closes the stream even when it is kept open until the end of the run.
void finish_report(ReportStream& report);

// The platform's half of the error log.
namespace report_platform {
std::FILE* open_for_appending(const char* name, bool* created);
// Appends the entry whole, or answers false having left no piece of it.
bool append_whole(std::FILE* file, const std::string& entry);
bool standard_error_is_terminal();
bool identify(std::FILE* file, unsigned long long* device,
              unsigned long long* inode);
}  // namespace report_platform
