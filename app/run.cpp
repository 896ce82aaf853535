#include "app/app.h"
#include "container/container.h"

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
  files.with_lip = !settings.lip_option.empty();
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
