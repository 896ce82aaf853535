// Arbitrary argument vectors through the command-line rules: every vector is
// either accepted with consistent settings or rejected with exactly one
// well-formed log entry.
//
// Input: the user's arguments, separated by zero bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "fileio/text.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::string read_all(std::FILE* file) {
  std::string text;
  std::rewind(file);
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The usage text is of no interest here.
  check(std::freopen("/dev/null", "w", stdout) != nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::vector<std::string> args = {"vostrel"};
  std::string current;
  for (std::size_t i = 0; i < size && args.size() < 8; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (size != 0 && args.size() < 8) args.push_back(current);
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());

  std::FILE* file = std::tmpfile();
  check(file != nullptr);
  ReportStream log{file, false};
  RunSettings settings;
  bool ok = parse_command_line(static_cast<int>(argv.size()), argv.data(), log,
                               &settings);
  std::string logged = read_all(file);
  std::fclose(file);

  if (!ok) {
    const std::string prefix = "vostrel.exe - ";
    check(log.file == nullptr);
    check(logged.compare(0, prefix.size(), prefix) == 0);
    check(logged.back() == '\n');
    return 0;
  }
  check(logged.empty() && log.file != nullptr);
  check(args.size() >= 3);
  check(settings.command == args[1]);
  check(settings.command == "-e" || settings.command == "-i");
  check(settings.fuz_path == args[2]);
  check(settings.lip_option.empty() || settings.lip_option == "/l");
  if (settings.command == "-e") {
    check(settings.xwm_path == replace_last_four(settings.fuz_path, ".xwm"));
    check(count_characters(settings.xwm_path) ==
          count_characters(settings.fuz_path));
  } else {
    check(args.size() == 4 || args.size() == 5);
    check(settings.xwm_path == args[3]);
  }
  if (!settings.lip_option.empty())
    check(settings.lip_path == replace_last_four(settings.fuz_path, ".lip"));
  else
    check(settings.lip_path.empty());
  return 0;
}
