#include <exception>
#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "container/container.h"
#include "fileio/file_io.h"

// An entry appended to a log that is one of the run's own files would
// change a file the run must leave as it was on failure: its entries go to
// standard error. A log that the run itself made there (through a link
// named errors.log) was no file of the user's: it goes again, so that a
// container that did not exist still does not.
void keep_own_files_from_the_log(const ContainerFiles& files,
                                 ReportStream* error_log) {
  // The log's identity was taken when it was opened: a tree asks this of
  // every container.
  if (!error_log->identified) return;
  for (const std::string* path :
       {&files.fuz_path, &files.xwm_path, &files.lip_path}) {
    if (path->empty() || (path == &files.lip_path && !files.with_lip)) continue;
    FileStamp file;
    if (!identity_of(*path, &file) || file.device != error_log->device ||
        file.inode != error_log->inode)
      continue;
    std::error_code ec;
    error_log->divert_to_standard_error = true;
    if (error_log->created &&
        std::filesystem::file_size(native_path(*path), ec) == 0 && !ec)
      std::filesystem::remove(native_path(*path), ec);
    return;
  }
}

int run(int argc, const char* const* argv) {
  ReportStream error_log = open_error_log();
  if (!error_log.file) return 2;
  if (names_tree(argc, argv)) return run_tree(argc, argv, error_log);
  RunSettings settings;
  if (!parse_command_line(argc, argv, error_log, &settings)) return 1;
  ContainerFiles files;
  files.fuz_path = settings.fuz_path;
  files.xwm_path = settings.xwm_path;
  files.lip_path = settings.lip_path;
  files.with_lip = settings.with_lip();
  keep_own_files_from_the_log(files, &error_log);
  bool ok;
  if (settings.command == "-e")
    ok = extract_container(files, error_log);
  else if (!files.with_lip)
    ok = replace_audio(files, error_log);
  else
    ok = rebuild_container(files, error_log);
  close_report(error_log);
  return ok ? 0 : 1;
}

int internal_error(const std::string& what) {
  ReportStream error_log = open_error_log();
  if (!error_log.file) return 2;
  report_line(error_log, "internal error: " + what);
  close_report(error_log);
  return 1;
}

int run_guarded(int argc, const char* const* argv) {
  // Nothing may leave the tool as an exception: every run ends with one of
  // its documented statuses, and status 1 always comes with a message.
  try {
    return run(argc, argv);
  } catch (const std::exception& caught) {
    return internal_error(caught.what());
  } catch (...) {
    return internal_error("unknown exception");
  }
}
