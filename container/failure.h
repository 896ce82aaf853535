// How the container operations give up: one entry in the error log, which
// is then closed.
#pragma once

#include <string>

#include "fileio/file_io.h"
#include "fileio/range_copy.h"
#include "fileio/report_stream.h"

inline bool fail(ReportStream& error_log, const std::string& what,
                 const std::string& path) {
  report_path(error_log, what, path);
  close_report(error_log);
  return false;
}

inline bool fail_system(ReportStream& error_log, const std::string& what,
                        const std::string& path, int error) {
  report_system_error(error_log, what, path, error);
  close_report(error_log);
  return false;
}

// The container is shorter than its header and lip block claim.
inline const char kDamagedContainer[] =
    "fuz file is damaged (its lip block runs past its end)";

// The entry for a copy that failed: a read or a cut input names the file
// read, a write the file written with the message given for it.
inline bool fail_copy(ReportStream& error_log, const CopyResult& copy,
                      const std::string& input_path,
                      const std::string& write_message,
                      const std::string& output_path) {
  switch (copy.status) {
    case CopyResult::kInputChanged:
      return fail(error_log, kFileChanged, input_path);
    case CopyResult::kReadFailed:
      return fail_system(error_log, "unable to read file", input_path,
                         copy.error);
    default:
      return fail_system(error_log, write_message, output_path, copy.error);
  }
}
