// File access by descriptor: inputs opened once and read by offset, outputs
// written straight through. Functions given a report stream report their own
// failure: one message, after which they close the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fileio/report_stream.h"

// A block's count is a signed 32-bit number, so no file of 2 GiB or more
// is ever read.
constexpr std::int64_t kMaxFileSize = INT32_MAX;

// An input that ended before its size said, or went on past it.
inline constexpr char kFileChanged[] = "file changed while it was being read";

// An open descriptor (the C runtime's on Windows), closed when dropped.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset();
  // The close of a written file is its last chance to report lost data.
  bool close(int* error);

 private:
  int fd_ = -1;
};

struct InputFile {
  FileDescriptor fd;
  std::int64_t size = 0;
};

// Opens a regular file for reading and learns its size. Anything else (a
// directory, a pipe, a device) is refused before it is opened: a pipe would
// block the run, and none of them holds a file of known length.
bool open_input(const std::string& path, ReportStream& report,
                InputFile* input);

// Reads the file's first `length` bytes, or all of them when it is shorter.
bool read_head(const InputFile& input, const std::string& path,
               std::size_t length, ReportStream& report,
               std::vector<unsigned char>* head);

// open_input, then read_head: enough of an input to tell its kind.
bool open_input_with_head(const std::string& path, std::size_t head_size,
                          ReportStream& report, InputFile* input,
                          std::vector<unsigned char>* head);

// True when the file holds nothing at `offset`: it still ends where its size
// said when it was opened. *error is set when the read fails.
bool ends_at(const InputFile& input, std::int64_t offset, int* error);

// Reads a whole regular file, checking that it ends where its size said.
std::optional<std::vector<unsigned char>> read_whole_file(
    const std::string& path, ReportStream& report);

// Creates or truncates a file for writing; the file may also be a pipe or a
// device. Reports "unable to open file for writing".
bool open_output(const std::string& path, ReportStream& report,
                 FileDescriptor* output);

// Writes every byte at the file's current position.
bool write_all(int fd, const unsigned char* data, std::size_t length,
               int* error);
// Reads up to `length` bytes at `offset` without moving the file's position:
// answers the count, 0 at the end, -1 with *error set on failure.
std::int64_t read_at(int fd, unsigned char* data, std::size_t length,
                     std::int64_t offset, int* error);

// Paths travel through the tool as UTF-8 text exactly as the user gave them;
// this turns one into what the platform's file calls take.
std::filesystem::path native_path(const std::string& path);

#ifdef _WIN32
// The C library's error number nearest to a Windows error code.
int errno_from_windows(unsigned long code);
#endif
