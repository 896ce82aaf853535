#include <cstdio>

#include "app/app.h"
#include "fileio/text.h"

namespace {

const char kUsage[] =
    "\nVostrel.exe - extracts/inserts xwm file from/into fuz file\n"
    "\nUsage: vostrel -command fuzfile [xwmfile] [/l]\n"
    "command must be \"-e\" (extract) or \"-i\" (insert)\n"
    "fuzfile and xwmfile must be file names or absolute file paths\n"
    "If /l is present, the otherwise ignored lip file is processed\n";

// Arguments longer than this cannot be a command or an option.
const std::size_t kMaxShortArgument = 3;
const std::size_t kSuffixLength = 4;
// The one option: lip processing on.
const char kLipOption[] = "/l";

bool reject(ReportStream& error_log, const std::string& message) {
  report_line(error_log, message);
  close_report(error_log);
  return false;
}

// "<what>: <argument>", the argument as the user gave it (control
// characters escaped).
bool reject(ReportStream& error_log, const std::string& what,
            const std::string& argument) {
  report_path(error_log, what, argument);
  close_report(error_log);
  return false;
}

// A failed write of the usage text (a closed or broken standard output)
// changes nothing else in the run.
void print_usage() {
  (void)std::fputs(kUsage, stdout);
  (void)std::fflush(stdout);
}

bool is_short_argument(const std::string& argument) {
  return count_characters(argument) <= kMaxShortArgument;
}

// The derived names overwrite the container name's last four characters; a
// shorter name would have nothing to overwrite.
bool derive(const std::string& fuz_path, const char* suffix,
            ReportStream& error_log, std::string* derived) {
  if (count_characters(fuz_path) < kSuffixLength) {
    return reject(error_log,
                  "file name too short to derive the " + std::string(suffix) +
                      " file name from (4 characters at least)",
                  fuz_path);
  }
  *derived = replace_last_four(fuz_path, suffix);
  return true;
}

bool parse_insert(int argc, const char* const* argv, ReportStream& error_log,
                  RunSettings* settings) {
  if (argc != 4 && argc != 5)
    return reject(error_log,
                  "second parameter (xwm file) missing for insert command");
  settings->xwm_path = argv[3];
  if (argc == 4) return true;
  std::string option = argv[4];
  if (!is_short_argument(option))
    return reject(error_log, "invalid last argument", option);
  if (option != kLipOption)
    return reject(error_log, "invalid option for insertion (expected /l)",
                  option);
  settings->lip_option = option;
  return derive(settings->fuz_path, ".lip", error_log, &settings->lip_path);
}

bool parse_extract(int argc, const char* const* argv, ReportStream& error_log,
                   RunSettings* settings) {
  if (!derive(settings->fuz_path, ".xwm", error_log, &settings->xwm_path))
    return false;
  // Arguments after the second one are ignored unless there is exactly one.
  if (argc != 4) return true;
  std::string option = argv[3];
  if (!is_short_argument(option))
    return reject(error_log, "invalid last argument (expected /l)", option);
  if (option != kLipOption)
    return reject(error_log, "invalid option for extraction (expected /l)",
                  option);
  settings->lip_option = option;
  return derive(settings->fuz_path, ".lip", error_log, &settings->lip_path);
}

}  // namespace

std::string replace_last_four(const std::string& path, const char* suffix) {
  // Characters, not bytes: a name must never be cut inside one.
  std::size_t count = count_characters(path);
  std::size_t keep = 0;
  for (std::size_t i = 0; i + kSuffixLength < count; ++i)
    keep += character_length(path, keep);
  return path.substr(0, keep) + std::string(suffix, kSuffixLength);
}

bool parse_command_line(int argc, const char* const* argv,
                        ReportStream& error_log, RunSettings* settings) {
  *settings = RunSettings();
  if (argc < 3) {
    print_usage();
    return reject(error_log, "invalid number of arguments (" +
                                 std::to_string(argc - 1) + ")");
  }
  if (!is_short_argument(argv[1])) {
    print_usage();
    return reject(error_log, "invalid first argument", argv[1]);
  }
  // Taken whole: a three-character argument such as -ex is no command.
  settings->command = argv[1];
  settings->fuz_path = argv[2];
  if (settings->command == "-i")
    return parse_insert(argc, argv, error_log, settings);
  if (settings->command == "-e")
    return parse_extract(argc, argv, error_log, settings);
  return reject(error_log, "invalid command", settings->command);
}
