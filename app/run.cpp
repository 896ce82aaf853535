#include "app/app.h"
#include "container/container.h"

int run(int argc, const char* const* argv) {
  ReportStream error_log = open_error_log();
  if (!error_log.file) return 2;
  RunSettings settings;
  if (!parse_command_line(argc, argv, error_log, &settings)) return 1;
  bool ok;
  if (settings.command == "-e")
    ok = extract_container(settings, error_log);
  else if (settings.lip_option.empty())
    ok = replace_audio(settings, error_log);
  else
    ok = rebuild_container(settings, error_log);
  close_all_streams(error_log);
  return ok ? 0 : 1;
}
