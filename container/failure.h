// The failures the container operations share.
#pragma once

#include <cstdint>
#include <string>

#include "fileio/access/range_copy.h"
#include "fileio/base/failure.h"

// A copy that failed: a read or a cut input names the file read, a write the
// file written with the message given for it.
inline MaybeFailure copy_failure(const CopyResult& copy,
                                 const std::string& input, What write_failed,
                                 const std::string& output) {
  switch (copy.status) {
    case CopyResult::kInputChanged:
      return failure(What::kChanged, input);
    case CopyResult::kReadFailed:
      return failure(What::kRead, input, copy.error);
    default:
      return failure(write_failed, output, copy.error);
  }
}

// Writing nothing is a failed write, with no system error behind it: an
// empty block never makes an output that looks written.
inline MaybeFailure nothing_to_write(std::int64_t size, What what,
                                     const std::string& output) {
  return size != 0 ? std::nullopt : failure(what, output, 0);
}
