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
};

// Opens "errors.log" in the working directory for appending. The stream's
// file is null when it cannot be opened.
ReportStream open_error_log();
ReportStream standard_error_report();

// Every entry starts with the program's name and reaches the file in a single
// write, so entries of tools running side by side never interleave.
void report_line(ReportStream& report, const std::string& text);
// "<what>: <path>"
void report_path(ReportStream& report, const std::string& what,
                 const std::string& path);
// "<what>: <path>", then the system's text for errnum and an empty line.
void report_system_error(ReportStream& report, const std::string& what,
                         const std::string& path, int errnum);

// Safe to call on a stream that is already closed.
void close_report(ReportStream& report);
// Closes the stream even when it is kept open until the end of the run.
void finish_report(ReportStream& report);
