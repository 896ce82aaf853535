#include "fileio/report_stream.h"

#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#include "fileio/file_io.h"
#include "fileio/text.h"

namespace {
const char kPrefix[] = "vostrel.exe - ";

#ifdef _WIN32
// The C runtime's "a" mode seeks to the end and then writes: two steps that
// runs going on at the same time can interleave. Every entry is therefore
// written under a lock on one byte far past any real end of file, which the
// system keeps for the log's handles in every process.
const DWORD kLockOffsetHigh = 0x7FFFFFFF;
// Another program may lock the whole log and keep it locked: past this wait
// the entry is appended without the lock rather than never.
const DWORD kLockWaitMs = 3000;
const DWORD kLockRetryMs = 20;

std::FILE* open_for_appending(const char* name) {
  HANDLE handle =
      CreateFileW(native_path(std::string(name)).c_str(), GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                           _O_BINARY | _O_APPEND);
  if (fd == -1) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, "ab");
  if (!file) _close(fd);
  return file;
}

void append_whole(std::FILE* file, const std::string& entry) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  OVERLAPPED lock_at{};
  lock_at.OffsetHigh = kLockOffsetHigh;
  bool locked = false;
  for (DWORD waited = 0;; waited += kLockRetryMs) {
    OVERLAPPED attempt = lock_at;
    locked =
        LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                   0, 1, 0, &attempt);
    if (locked || waited >= kLockWaitMs) break;
    Sleep(kLockRetryMs);
  }
  (void)std::fwrite(entry.data(), 1, entry.size(), file);
  if (locked) UnlockFileEx(handle, 0, 1, 0, &lock_at);
}
#else
std::FILE* open_for_appending(const char* name) {
  return std::fopen(name, "a");
}

// O_APPEND: the system puts every write at the end in one piece. A log that
// cannot be written has nowhere left to report to.
void append_whole(std::FILE* file, const std::string& entry) {
  (void)std::fwrite(entry.data(), 1, entry.size(), file);
}
#endif

}  // namespace

ReportStream open_error_log() {
  ReportStream log;
  log.file = open_for_appending("errors.log");
  log.is_error_log = true;
  // Unbuffered: one fwrite is one write to the file, which keeps entries of
  // concurrent runs whole in an append-mode file.
  if (log.file) (void)std::setvbuf(log.file, nullptr, _IONBF, 0);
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
    // A closed or broken standard error changes nothing else in the run.
    (void)std::fwrite(entry.data(), 1, entry.size(), report.file);
    return;
  }
#ifdef _WIN32
  // A text file in the platform's convention, written in binary so that the
  // runtime's translation cannot split the entry into several writes.
  std::string crlf;
  for (char c : entry) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  entry.swap(crlf);
#endif
  append_whole(report.file, entry);
}

void report_path(ReportStream& report, const std::string& what,
                 const std::string& path) {
  report_line(report, what + ": " + printable(path));
}

void report_system_error(ReportStream& report, const std::string& what,
                         const std::string& path, int errnum) {
  report_line(report, what + ": " + printable(path) +
                          "\nerror: " + std::strerror(errnum) + "\n");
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
