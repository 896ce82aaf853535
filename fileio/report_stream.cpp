#include "fileio/report_stream.h"

#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#include "fileio/file_io.h"

namespace {
const char kPrefix[] = "vostrel.exe - ";

#ifdef _WIN32
// Opened for appending only, a handle makes the system put every write at
// the end of the file in one piece, as O_APPEND does on POSIX; the C
// runtime's "a" mode only seeks to the end before each write.
std::FILE* open_for_appending(const char* name) {
  HANDLE handle =
      CreateFileW(native_path(std::string(name)).c_str(), FILE_APPEND_DATA,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
  if (fd == -1) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, "ab");
  if (!file) _close(fd);
  return file;
}
#else
std::FILE* open_for_appending(const char* name) {
  return open_file(std::string(name), "a");
}
#endif

}  // namespace

ReportStream open_error_log() {
  ReportStream log;
  log.file = open_for_appending("errors.log");
  log.owned = true;
  // Unbuffered: one fwrite is one write to the file, which keeps entries of
  // concurrent runs whole in an append-mode file.
  if (log.file) std::setvbuf(log.file, nullptr, _IONBF, 0);
  return log;
}

ReportStream standard_error_report() {
  ReportStream report;
  report.file = stderr;
  report.owned = false;
  return report;
}

void report_line(ReportStream& report, const std::string& text) {
  if (!report.file) return;
  std::string entry = kPrefix;
  entry += text;
  entry += '\n';
#ifdef _WIN32
  // A text file in the platform's convention, written in binary so that the
  // runtime's translation cannot split the entry into several writes.
  if (report.owned) {
    std::string crlf;
    for (char c : entry) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    entry.swap(crlf);
  }
#endif
  std::fwrite(entry.data(), 1, entry.size(), report.file);
}

void report_path(ReportStream& report, const std::string& what,
                 const std::string& path) {
  report_line(report, what + ": " + path);
}

void report_system_error(ReportStream& report, const std::string& what,
                         const std::string& path, int errnum) {
  report_line(report,
              what + ": " + path + "\nerror: " + std::strerror(errnum) + "\n");
}

void close_report(ReportStream& report) {
  if (!report.file) return;
  if (report.owned)
    std::fclose(report.file);
  else
    std::fflush(report.file);
  report.file = nullptr;
}
