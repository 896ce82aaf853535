// Arbitrary argument vectors through the command-line rules, against a model
// of them written from the documented rules alone: which command lines are
// accepted, which entry each rejected one writes (every character of it),
// and which names are derived.
//
// Input: the user's arguments, separated by zero bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "fileio/base/words.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// The byte lengths of the characters of `text`: a well-formed UTF-8
// sequence (by the table of well-formed byte sequences) is one character,
// and any other byte is one character by itself.
std::vector<std::size_t> characters(const std::string& text) {
  struct Form {
    unsigned char lo[4], hi[4];
    std::size_t length;
  };
  static const Form kForms[] = {
      {{0x00}, {0x7F}, 1},
      {{0xC2, 0x80}, {0xDF, 0xBF}, 2},
      {{0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}, 3},
      {{0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}, 3},
      {{0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}, 3},
      {{0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}, 3},
      {{0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}, 4},
      {{0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}, 4},
      {{0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}, 4},
  };
  std::vector<std::size_t> lengths;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    for (const Form& form : kForms) {
      if (text.size() - at < form.length) continue;
      bool fits = true;
      for (std::size_t i = 0; i < form.length; ++i) {
        unsigned char byte = static_cast<unsigned char>(text[at + i]);
        fits = fits && byte >= form.lo[i] && byte <= form.hi[i];
      }
      if (fits) {
        length = form.length;
        break;
      }
    }
    lengths.push_back(length);
    at += length;
  }
  return lengths;
}

// The name with its last four characters replaced by `suffix`.
std::string derived(const std::string& name, const std::string& suffix) {
  std::vector<std::size_t> lengths = characters(name);
  std::size_t keep = 0;
  for (std::size_t i = 0; i + 4 < lengths.size(); ++i) keep += lengths[i];
  return name.substr(0, keep) + suffix;
}

// An argument as it appears in an entry: control characters escaped.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// The model: empty when the command line is accepted (with *settings
// filled), else the message of its one entry.
std::string model(const std::vector<std::string>& user, RunSettings* settings) {
  std::size_t n = user.size();
  if (n < 2) return "invalid number of arguments (" + std::to_string(n) + ")";
  if (characters(user[0]).size() > 3)
    return "invalid first argument: " + escaped(user[0]);
  const std::string& fuz = user[1];
  bool short_name = characters(fuz).size() < 4;
  const std::string too_short =
      " file name from (4 characters at least): " + escaped(fuz);
  if (user[0] == "-t") {
    // The command it tests: one name (and /l) an extraction, else an
    // insertion, each with that command's rules and entries.
    std::vector<std::string> as = user;
    as[0] = n == 2 || (n == 3 && user[2] == "/l") ? "-e" : "-i";
    std::string message = model(as, settings);
    settings->test_only = true;
    return message;
  }
  settings->command = user[0];
  settings->fuz_path = fuz;
  if (user[0] == "-i") {
    if (n != 3 && n != 4)
      return "second parameter (xwm file) missing for insert command";
    settings->xwm_path = user[2];
    if (n == 3) return "";
    if (characters(user[3]).size() > 3)
      return "invalid last argument: " + escaped(user[3]);
    if (user[3] != "/l")
      return "invalid option for insertion (expected /l): " + escaped(user[3]);
    if (short_name) return "file name too short to derive the .lip" + too_short;
    settings->lip_option = "/l";
    settings->lip_path = derived(fuz, ".lip");
    return "";
  }
  if (user[0] == "-e") {
    if (short_name) return "file name too short to derive the .xwm" + too_short;
    settings->xwm_path = derived(fuz, ".xwm");
    if (n != 3) return "";
    if (characters(user[2]).size() > 3)
      return "invalid last argument (expected /l): " + escaped(user[2]);
    if (user[2] != "/l")
      return "invalid option for extraction (expected /l): " + escaped(user[2]);
    settings->lip_option = "/l";
    settings->lip_path = derived(fuz, ".lip");
    return "";
  }
  return "invalid command: " + escaped(user[0]);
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

  RunSettings settings;
  MaybeFailure failed =
      parse_command_line(static_cast<int>(argv.size()), argv.data(), &settings);
  bool ok = !failed;
  std::string logged = failed ? entry_text(*failed) : std::string();

  RunSettings expected;
  std::string message =
      model(std::vector<std::string>(args.begin() + 1, args.end()), &expected);
  check(ok == message.empty());
  if (!ok) {
    check(logged == "vostrel.exe - " + message + "\n");
    // One line, as documented for every command-line entry: a single line
    // break, at the end, and no other control byte.
    std::size_t breaks = 0;
    for (char c : logged) {
      unsigned char byte = static_cast<unsigned char>(c);
      if (c == '\n') ++breaks;
      check(c == '\n' || (byte >= 0x20 && byte != 0x7F));
    }
    check(breaks == 1 && logged.back() == '\n');
    return 0;
  }
  check(settings.command == expected.command);
  check(settings.fuz_path == expected.fuz_path);
  check(settings.xwm_path == expected.xwm_path);
  check(settings.lip_option == expected.lip_option);
  check(settings.lip_path == expected.lip_path);
  check(settings.test_only == expected.test_only);
  return 0;
}
