/*
 * Keeps errors.log, opened for appending in the working folder. Each entry is written to it in one
 * write, and the entry also goes to standard error when the log cannot take it or when standard
 * error is a terminal. Open records whether the file was created, its identity and whether to
 * echo, and write_entry reads those flags.
 */
#include "fileio/error_log.h"

#include <cerrno>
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
  // Each "\n" gains a "\r" before it, so "a\nb\n" becomes "a\r\nb\r\n".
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

ErrorLog open_error_log() {
  ErrorLog log;
  // errno is cleared so that a failed open that sets none is reported as EIO instead of a stale
  // number.
  errno = 0;
  log.file = log_platform::open_for_appending("errors.log", &log.created);
  if (!log.file) log.open_error = errno != 0 ? errno : EIO;
  // Unbuffered: every entry goes to the file in the one write that
  // append_whole makes.
  if (log.file) {
    (void)std::setvbuf(log.file, nullptr, _IONBF, 0);
    log.echo_to_terminal = log_platform::standard_error_is_terminal();
    // Gives the log a FileId, the kind of value that an OutputGuard's log is compared with;
    // identified stays false when it cannot be read.
    log.identified = log_platform::identify(log.file, &log.id);
  }
  return log;
}

void explain_missing_log(const ErrorLog& log) {
  // Explained only on a terminal; otherwise a missing log stays silent here.
  if (!log_platform::standard_error_is_terminal()) return;
  write_to_standard_error(entry_text(*failure("unable to open file for writing",
                                              "errors.log", log.open_error)));
}

void close_error_log(ErrorLog& log) {
  if (log.file) (void)std::fclose(log.file);
  log.file = nullptr;
}

// The tool's own numbers (0x7F00 and up) get its words, and any other number gets strerror's.
std::string system_error_text(int errnum) {
  switch (errnum) {
    case kErrorFileInUse:
      return "the file is in use by another program";
    case kErrorSymbolicLink:
      return "it is a symbolic link, which a folder run does not follow";
    case kErrorNotRegularFile:
      return "it is not a regular file";
    case kErrorHardLinked:
      return "it has other names (hard links), which a folder run does not "
             "write through";
    case kErrorForeignLink:
      return "it is a symbolic link another user made, which is not followed";
    case kErrorReplacedMeanwhile:
      return "another program put a file in its place meanwhile";
    case kErrorShortName:
      return "it is another file's short (8.3) name, which the tool does not "
             "write through";
    default:
      return std::strerror(errnum);
  }
}

std::string entry_text(const Failure& failure) {
  std::string entry = kPrefix + failure.what;
  if (failure.names_path) entry += ": " + printable(failure.path);
  entry += '\n';
  if (failure.error != kNoSystemError)
    entry += "error: " + system_error_text(failure.error) + "\n\n";
  return entry;
}

// An entry is logged only if the log is open, is not redirected to standard error, the failure is
// not about the log itself, and append_whole wrote it whole. Anything else marks missed_an_entry
// and goes to standard error. A logged entry is echoed there too when echo_to_terminal is set.
void write_entry(ErrorLog& log, const Failure& failure) {
  std::string entry = entry_text(failure);
  bool logged = log.file && !log.to_standard_error &&
                !failure.keep_off_the_log &&
                log_platform::append_whole(log.file, in_platform_text(entry));
  if (!logged) log.missed_an_entry = true;
  if (!logged || log.echo_to_terminal) write_to_standard_error(entry);
}

void write_notice(const Failure& failure) {
  write_to_standard_error(entry_text(failure));
}
