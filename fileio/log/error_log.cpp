#include "fileio/log/error_log.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "fileio/base/system.h"
#include "fileio/base/words.h"
#include "fileio/folder/folder.h"

namespace {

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

ErrorLog open_error_log() {
  ErrorLog log;
  log.file = log_platform::open_for_appending("errors.log", &log.created,
                                              &log.open_error);
  if (!log.file && !log.open_error) log.open_error = EIO;
  // Unbuffered: every entry goes to the file in the one write that
  // append_whole makes.
  if (log.file) {
    (void)std::setvbuf(log.file, nullptr, _IONBF, 0);
    log.echo_to_terminal = standard_error_is_terminal();
    FileStamp stamp;
    int error = 0;
    log.identified = stamp_of(fileno(log.file), &stamp, &error);
    log.id = stamp.id();
  }
  return log;
}

void explain_missing_log(const ErrorLog& log) {
  if (!standard_error_is_terminal()) return;
  write_to_standard_error(entry_text(
      *failure(What::kOpenForWriting, "errors.log", log.open_error)));
}

bool divert_entries_if_the_log(ErrorLog& log, const FileId& id) {
  if (log.identified && id == log.id) log.to_standard_error = true;
  return log.identified && id == log.id;
}

void remove_empty_log_the_run_made(const ErrorLog& log) {
  if (!log.created || !log.identified) return;
  // The file the log's opening made, wherever the links named errors.log
  // led: never a link of the user's, and only while it holds no entry.
  std::error_code ec;
  std::filesystem::path made =
      std::filesystem::canonical(native_path("errors.log"), ec);
  if (ec) return;
  GivenFolders folders;
  FileId made_id;
  if (identity_of(folders.file_in_held_folder(made.u8string()), &made_id) &&
      made_id == log.id && std::filesystem::file_size(made, ec) == 0 && !ec)
    std::filesystem::remove(made, ec);
}

void close_error_log(ErrorLog& log) {
  if (log.file) (void)std::fclose(log.file);
  log.file = nullptr;
}

void write_entry(ErrorLog& log, const Failure& failure) {
  // Only the entry about an output the guard refused as the log stays off
  // it: the run met the log only then (an extraction's lip file, a mount
  // the listing missed), after entries that are in it already.
  std::string entry = entry_text(failure);
  bool logged = log.file && !log.to_standard_error &&
                failure.what != What::kWouldOverwriteLog &&
                log_platform::append_whole(log.file, in_platform_text(entry));
  if (!logged) log.missed_an_entry = true;
  if (!logged || log.echo_to_terminal) write_to_standard_error(entry);
}
