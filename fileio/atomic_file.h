// Replaces a file only once its new contents are complete: they are written
// to a temporary file beside it, which is then renamed over it. Until then
// the old file stays as it was; a replacement that is never committed leaves
// no trace.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>

class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Removes the temporary file unless commit() succeeded.
  ~AtomicFile();

  // Creates the temporary file for the file at `path`. A symbolic link stays
  // a link: the file it leads to is the one replaced. On failure *error holds
  // the error number.
  bool open(const std::string& path, int* error);
  // True only when every byte went out; writing nothing is not a failure here.
  bool write(const unsigned char* data, std::size_t length, int* error);
  // Closes the temporary file; a failed close means data may be lost.
  bool close(int* error);
  // Gives the temporary file the replaced file's permission bits and moves it
  // over that file. Call after close().
  bool commit(int* error);

 private:
  std::FILE* file_ = nullptr;
  std::filesystem::path target_;
  std::filesystem::path temp_;
  bool committed_ = false;
};
