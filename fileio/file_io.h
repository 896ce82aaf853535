// Whole-file reading and writing. Each function reports its own failure: one
// message to the report stream it is given, which it then closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "fileio/report_stream.h"

// The block's count is a signed 32-bit number, so no file of 2 GiB or more
// is ever read.
constexpr std::int64_t kMaxFileSize = INT32_MAX;

struct FileBlock {
  std::unique_ptr<unsigned char[]> data;
  std::int32_t size = 0;
};

std::optional<FileBlock> read_whole_file(const std::string& path,
                                         ReportStream& report);

// Creates or truncates the file. Writing nothing counts as a failure, and so
// does any write, flush or close that does not deliver every byte.
bool write_whole_file(const std::string& path, ReportStream& report,
                      std::size_t length, const unsigned char* data);

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Paths travel through the tool as UTF-8 text exactly as the user gave them;
// these turn one into what the platform's file calls take.
std::filesystem::path native_path(const std::string& path);
std::FILE* open_file(const std::string& path, const char* mode);
std::FILE* open_file(const std::filesystem::path& path, const char* mode);
