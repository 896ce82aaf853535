#include "fileio/report_stream.h"

#include <cstring>

#include "fileio/text.h"

namespace {

const char kPrefix[] = "vostrel.exe - ";

// A closed or broken standard error changes nothing else in the run.
void write_to_standard_error(const std::string& entry) {
  (void)std::fwrite(entry.data(), 1, entry.size(), stderr);
  (void)std::fflush(stderr);
}

// A text file in the platform's convention, written in binary so that the
// runtime's translation cannot split the entry into several writes.
std::string in_platform_text(const std::string& entry) {
#ifdef _WIN32
  std::string crlf;
  for (char c : entry) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
#else
  return entry;
#endif
}

}  // namespace

ReportStream open_error_log() {
  ReportStream log;
  log.file = report_platform::open_for_appending("errors.log", &log.created);
  log.is_error_log = true;
  // Unbuffered: every entry goes to the file in the one write that
  // append_whole makes.
  if (log.file) {
    (void)std::setvbuf(log.file, nullptr, _IONBF, 0);
    log.echo_to_terminal = report_platform::standard_error_is_terminal();
    log.identified =
        report_platform::identify(log.file, &log.device, &log.inode);
  }
  return log;
}

ReportStream standard_error_report() {
  ReportStream report;
  report.file = stderr;
  report.is_error_log = false;
  return report;
}

void report_line(ReportStream& report, const std::string& text) {
  if (!report.file) return;
  std::string entry = kPrefix;
  entry += text;
  entry += '\n';
  if (!report.is_error_log) {
    (void)std::fwrite(entry.data(), 1, entry.size(), report.file);
    return;
  }
  bool logged =
      !report.divert_to_standard_error &&
      report_platform::append_whole(report.file, in_platform_text(entry));
  if (!logged || report.echo_to_terminal) write_to_standard_error(entry);
}

void report_path(ReportStream& report, const std::string& what,
                 const std::string& path) {
  report_line(report, what + ": " + printable(path));
}

std::string system_error_text(int errnum) {
  if (errnum == kErrorFileInUse) return "the file is in use by another program";
  return std::strerror(errnum);
}

void report_system_error(ReportStream& report, const std::string& what,
                         const std::string& path, int errnum) {
  report_line(report, what + ": " + printable(path) +
                          "\nerror: " + system_error_text(errnum) + "\n");
}

void close_report(ReportStream& report) {
  if (!report.file || report.closed_at_end) return;
  if (report.is_error_log)
    (void)std::fclose(report.file);
  else
    (void)std::fflush(report.file);
  report.file = nullptr;
}

void finish_report(ReportStream& report) {
  report.closed_at_end = false;
  close_report(report);
}
