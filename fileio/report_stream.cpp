#include "fileio/report_stream.h"

#include <cstring>

#include "fileio/file_io.h"

namespace {
const char kPrefix[] = "vostrel.exe - ";
}  // namespace

ReportStream open_error_log() {
  ReportStream log;
  log.file = open_file(std::string("errors.log"), "a");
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
