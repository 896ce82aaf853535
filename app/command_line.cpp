#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "fileio/base/text.h"
#include "fileio/walk/folder_walk.h"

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
MaybeFailure derive(const std::string& fuz_path, const char* suffix,
                    std::string* derived) {
  if (count_characters(fuz_path) < kSuffixLength) {
    MaybeFailure refused = failure(What::kNameTooShort, fuz_path);
    refused->detail = suffix;
    return refused;
  }
  *derived = replace_last_four(fuz_path, suffix);
  return std::nullopt;
}

// The last argument, which only /l may be: a longer one and another short
// one are told apart, each command with its own words.
MaybeFailure take_lip_option(const std::string& option, What too_long,
                             What wrong, RunSettings* settings) {
  if (!is_short_argument(option)) return failure(too_long, option);
  if (option != kLipOption) return failure(wrong, option);
  settings->lip_option = option;
  return derive(settings->fuz_path, ".lip", &settings->lip_path);
}

MaybeFailure parse_insert(int argc, const char* const* argv,
                          RunSettings* settings) {
  if (argc != 4 && argc != 5)
    return failure_without_path(What::kMissingXwmName);
  settings->xwm_path = argv[3];
  if (argc == 4) return std::nullopt;
  return take_lip_option(argv[4], What::kInsertLastArgument,
                         What::kInsertOption, settings);
}

MaybeFailure parse_extract(int argc, const char* const* argv,
                           RunSettings* settings) {
  if (MaybeFailure failed =
          derive(settings->fuz_path, ".xwm", &settings->xwm_path))
    return failed;
  // Arguments after the second one are ignored unless there is exactly one.
  if (argc != 4) return std::nullopt;
  return take_lip_option(argv[3], What::kExtractLastArgument,
                         What::kExtractOption, settings);
}

// The command, or for -t the command that its words would be after -e or
// -i: one name (and /l) an extraction, two names (and /l) an insertion.
std::string command_of(int argc, const char* const* argv) {
  std::string command = argv[1];
  if (command != "-t") return command;
  if (argc == 3 || (argc == 4 && std::string(argv[3]) == kLipOption))
    return "-e";
  return "-i";
}

// Both names must be folders for -i: a folder with a file beside it is the
// single form's to refuse.
bool names_tree(int argc, const char* const* argv) {
  if (argc < 3) return false;
  std::string command = command_of(argc, argv);
  if (command == "-e") return is_folder(argv[2]);
  if (command == "-i" && (argc == 4 || argc == 5))
    return is_folder(argv[2]) && is_folder(argv[3]);
  return false;
}

// A folder of containers beside an xwm name that leads nowhere: a folder
// run whose second folder is mistyped. It is named, rather than the
// container folder that the single form would fail to read.
bool names_missing_xwm_folder(int argc, const char* const* argv) {
  return argc >= 4 && argc <= 5 && command_of(argc, argv) == "-i" &&
         is_folder(argv[2]) && !has_suffix_any_case(argv[3], ".xwm") &&
         !path_exists(argv[3]);
}

}  // namespace

Operation operation_of(const RunSettings& settings) {
  if (settings.command == "-e") return Operation::kExtract;
  return settings.with_lip() ? Operation::kRebuild : Operation::kReplaceAudio;
}

std::string replace_last_four(const std::string& path, const char* suffix) {
  // Characters, not bytes: a name must never be cut inside one.
  std::size_t count = count_characters(path);
  std::size_t keep = 0;
  for (std::size_t i = 0; i + kSuffixLength < count; ++i)
    keep += character_length(path, keep);
  return path.substr(0, keep) + std::string(suffix, kSuffixLength);
}

MaybeFailure parse_command_line(int argc, const char* const* argv,
                                RunSettings* settings) {
  *settings = RunSettings();
  if (argc < 3) {
    print_usage();
    return failure_without_path(What::kArgumentCount, std::to_string(argc - 1));
  }
  if (!is_short_argument(argv[1])) {
    print_usage();
    return failure(What::kFirstArgument, argv[1]);
  }
  // Taken whole: a three-character argument such as -ex is no command.
  settings->command = command_of(argc, argv);
  settings->test_only = std::string(argv[1]) == "-t";
  settings->fuz_path = argv[2];
  if (settings->command == "-i") return parse_insert(argc, argv, settings);
  if (settings->command == "-e") return parse_extract(argc, argv, settings);
  return failure(What::kCommand, settings->command);
}

MaybeFailure read_command(int argc, const char* const* argv,
                          RunSettings* settings) {
  if (!names_tree(argc, argv)) {
    MaybeFailure failed = parse_command_line(argc, argv, settings);
    if (!failed && names_missing_xwm_folder(argc, argv))
      return failure(What::kReadFolder, argv[3], ENOENT);
    return failed;
  }
  // The options are checked as the single form checks them; only the
  // container's name stands in for the folder, whose name the checks of a
  // container name do not concern.
  std::vector<const char*> args(argv, argv + argc);
  args[2] = "tree.fuz";
  if (MaybeFailure failed = parse_command_line(argc, args.data(), settings))
    return failed;
  settings->fuz_path = argv[2];
  settings->tree = true;
  return std::nullopt;
}
