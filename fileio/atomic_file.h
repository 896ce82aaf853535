// Replaces a file only once its new contents are complete: they are written
// to a temporary file beside it, flushed to the disk and then renamed over
// it. Until then the old file stays as it was; a replacement that fails, or
// is interrupted by a termination signal, leaves no trace.
#pragma once

#include <cstddef>
#include <string>

#include "fileio/file_io.h"

// A fresh name for a temporary file: short and fixed in length, so that it
// fits the name length limits whatever the replaced file's own name.
std::string temporary_file_name();

class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Removes the temporary file unless commit() succeeded.
  ~AtomicFile();

  // Finds the file that `path` finally names (a symbolic link stays a link:
  // the file it leads to is the one replaced), checks that it is a regular
  // file this user may write, as writing it in place would, or that it does
  // not exist yet, and creates the temporary file beside it, readable and
  // writable by its owner only. On failure *error holds the error number.
  bool open(const std::string& path, int* error);
  // Where the new contents go, at the file's current position.
  int fd() const { return fd_.get(); }
  bool write(const unsigned char* data, std::size_t length, int* error);
  // Flushes the new contents to the disk: after a crash the file is then
  // the old one or the new one whole.
  bool flush(int* error);
  // Gives the new file the replaced file's owner (where the system allows)
  // and permission bits (set-ID bits only with the owner kept), or the
  // default bits for a new file, and moves it over the old one.
  bool commit(int* error);

 private:
  void remove_temp();

  FileDescriptor fd_;
#ifdef _WIN32
  std::wstring target_;
  std::wstring temp_;
#else
  FileDescriptor dir_;  // the folder of the replaced file
  std::string target_;  // names inside dir_
  std::string temp_;
  bool target_exists_ = false;
  unsigned target_mode_ = 0;
  unsigned target_uid_ = 0;
  unsigned target_gid_ = 0;
#endif
};
