#include "fileio/file_io.h"

#include <cerrno>
#include <new>
#include <system_error>

namespace {

// Positions past 2 GiB must be told apart from errors on every platform,
// also where long is 32 bits.
bool seek(std::FILE* file, std::int64_t offset, int origin) {
#ifdef _WIN32
  return _fseeki64(file, offset, origin) == 0;
#else
  return std::fseek(file, static_cast<long>(offset), origin) == 0;
#endif
}

std::int64_t tell(std::FILE* file) {
#ifdef _WIN32
  return _ftelli64(file);
#else
  return std::ftell(file);
#endif
}

bool is_directory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(native_path(path), ec);
}

std::optional<FileBlock> fail_read(ReportStream& report) {
  close_report(report);
  return std::nullopt;
}

}  // namespace

std::filesystem::path native_path(const std::string& path) {
#ifdef _WIN32
  std::filesystem::path native = std::filesystem::u8path(path);
  // Past MAX_PATH the file calls of Windows take only the \\?\ form of an
  // absolute path, the one form that works for any length.
  const std::size_t kMaxPlainPath = 247;
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(native, ec);
  if (ec || full.native().size() <= kMaxPlainPath) return native;
  std::wstring text = full.lexically_normal().make_preferred().native();
  if (text.rfind(L"\\\\?\\", 0) == 0) return text;
  if (text.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + text.substr(2);
  return L"\\\\?\\" + text;
#else
  return std::filesystem::path(path);
#endif
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
  std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
  return _wfopen(path.c_str(), wide_mode.c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

std::FILE* open_file(const std::string& path, const char* mode) {
  return open_file(native_path(path), mode);
}

std::optional<FileBlock> read_whole_file(const std::string& path,
                                         ReportStream& report) {
  // A directory opens for reading on POSIX and tells a bogus size; on
  // Windows it does not open at all. Either way it is no file to read.
  if (is_directory(path)) {
    report_system_error(report, "unable to read file", path,
                        static_cast<int>(std::errc::is_a_directory));
    return fail_read(report);
  }
  errno = 0;
  FilePtr file(open_file(path, "rb"));
  if (!file) {
    int error = errno;
    report_system_error(report, "unable to open file for reading", path, error);
    return fail_read(report);
  }
  errno = 0;
  std::int64_t size = seek(file.get(), 0, SEEK_END) ? tell(file.get()) : -1;
  if (size < 0) {
    int error = errno;
    file.reset();
    report_system_error(report, "file", path, error);
    return fail_read(report);
  }
  if (size > kMaxFileSize) {
    file.reset();
    report_path(report, "file is too large (2 GiB or more)", path);
    return fail_read(report);
  }
  seek(file.get(), 0, SEEK_SET);
  FileBlock block;
  // Default-initialised: filling a buffer that the read overwrites costs a
  // whole extra pass over large files.
  block.data.reset(
      new (std::nothrow) unsigned char[static_cast<std::size_t>(size) + 1]);
  if (!block.data) {
    file.reset();
    report_path(report, "could not allocate memory to hold contents of file",
                path);
    return fail_read(report);
  }
  errno = 0;
  std::size_t got = std::fread(block.data.get(), 1,
                               static_cast<std::size_t>(size), file.get());
  // One byte more than told must find the end: anything else means the file
  // changed under us or the read broke off.
  bool at_end =
      got == static_cast<std::size_t>(size) && std::fgetc(file.get()) == EOF;
  if (std::ferror(file.get())) {
    int error = errno;
    file.reset();
    report_system_error(report, "unable to read file", path, error);
    return fail_read(report);
  }
  if (!at_end) {
    file.reset();
    report_path(report, "file changed while it was being read", path);
    return fail_read(report);
  }
  block.size = static_cast<std::int32_t>(size);
  return block;
}

bool write_whole_file(const std::string& path, ReportStream& report,
                      std::size_t length, const unsigned char* data) {
  errno = 0;
  FilePtr file(open_file(path, "wb"));
  if (!file) {
    int error = errno;
    report_system_error(report, "unable to open file for writing", path, error);
    close_report(report);
    return false;
  }
  // Unbuffered: the block goes to the system in one piece, and a short write
  // shows up here rather than at some later flush.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  errno = 0;
  std::size_t written =
      length == 0 ? 0 : std::fwrite(data, 1, length, file.get());
  bool ok = written == length && length != 0;
  if (ok) ok = std::fclose(file.release()) == 0;
  if (!ok) {
    int error = errno;
    file.reset();
    report_system_error(report, "unable to write to file", path, error);
    close_report(report);
    return false;
  }
  return true;
}
