// How the container operations give up: one entry in the error log, then
// every stream of the run closed.
#pragma once

#include <string>

#include "app/app.h"

inline bool fail(ReportStream& error_log, const std::string& what,
                 const std::string& path) {
  report_path(error_log, what, path);
  close_all_streams(error_log);
  return false;
}

inline bool fail_system(ReportStream& error_log, const std::string& what,
                        const std::string& path, int error) {
  report_system_error(error_log, what, path, error);
  close_all_streams(error_log);
  return false;
}

// The container is shorter than its header and lip block claim.
inline const char kDamagedContainer[] =
    "fuz file is damaged (its lip block runs past its end)";
