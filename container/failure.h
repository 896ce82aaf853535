// The failures the container operations share.
#pragma once

#include <string>

#include "fileio/failure.h"
#include "fileio/file_io.h"
#include "fileio/range_copy.h"

// The container is shorter than its header and lip block claim.
inline const char kDamagedContainer[] =
    "fuz file is damaged (its lip block runs past its end)";

// A copy that failed: a read or a cut input names the file read, a write the
// file written with the message given for it.
inline Outcome copy_failure(const CopyResult& copy, const std::string& input,
                            const std::string& write_message,
                            const std::string& output) {
  switch (copy.status) {
    case CopyResult::kInputChanged:
      return failure(kFileChanged, input);
    case CopyResult::kReadFailed:
      return failure("unable to read file", input, copy.error);
    default:
      return failure(write_message, output, copy.error);
  }
}
