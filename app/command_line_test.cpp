/*
 * Table-driven tests of the command-line parser and of replace_last_four. Each ParseCase's user
 * arguments go through parse(), which puts a program name in front and turns a rejection into the
 * log entry text the run would write. An accepted case compares every parsed field and the
 * operation_of result, and a rejected one compares the whole entry. The name-derivation cases
 * check that lengths count characters, with bytes that are not valid UTF-8 counted one each.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "fileio/base/words.h"
#include "tests/test_support.h"

namespace {

// In each case the field that does not apply stays default-built: {} for settings when rejected,
// "" for logged when accepted.
struct ParseCase {
  std::vector<std::string> args;  // the user's arguments
  bool accepted;
  RunSettings settings;  // when accepted
  std::string logged;    // when rejected: the whole log entry
};

// Runs the parser; a rejection's entry is what the run would write down.
bool parse(const std::vector<std::string>& args, RunSettings* settings,
           std::string* logged) {
  // argv[0] stands for the program, so user arguments start at index 1 as parse_command_line
  // expects, and argc counts it. {"-e"} gives argc 2, and the entry reports argc - 1, "(1)". The
  // pointers borrow the strings of `args`, which outlive the call.
  std::vector<const char*> argv = {"vostrel"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  MaybeFailure failed =
      parse_command_line(static_cast<int>(argv.size()), argv.data(), settings);
  *logged = failed ? entry_text(*failed) : std::string();
  return !failed;
}

// Builds the expected settings in the order command, fuz, xwm, option, lip; test_only stays false
// and is set only by tested().
RunSettings settings(const char* command, const char* fuz, const char* xwm,
                     const char* option, const char* lip) {
  RunSettings made;
  made.command = command;
  made.fuz_path = fuz;
  made.xwm_path = xwm;
  made.lip_option = option;
  made.lip_path = lip;
  return made;
}

// The settings of -t: the command it tests, which writes nothing.
RunSettings tested(RunSettings made) {
  // The command keeps the -e or -i that -t resolves to; only this flag tells a test run apart.
  made.test_only = true;
  return made;
}

// Shared by two cases: parse_insert refuses any count but 4 or 5 with the same entry. A missing
// xwm name (argc 3) and a fifth user argument (argc 6) therefore read alike.
const char kInsertMissing[] =
    "second parameter (xwm file) missing for insert command";

// gtest prints this for a failing parameter: the command line as typed, rather than the bytes of
// the struct.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << "vostrel";
  for (const std::string& arg : c.args) *os << ' ' << arg;
}

class ParseCommandLine : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandLine, AcceptsOrRejectsWithOneMessage) {
  const ParseCase& c = GetParam();
  RunSettings got;
  std::string logged;
  // ASSERT stops before the field checks when acceptance differs, and streaming `logged` shows the
  // entry of an unexpected rejection.
  bool ok = parse(c.args, &got, &logged);
  ASSERT_EQ(ok, c.accepted) << logged;
  if (ok) {
    EXPECT_EQ(got.command, c.settings.command);
    EXPECT_EQ(got.fuz_path, c.settings.fuz_path);
    EXPECT_EQ(got.xwm_path, c.settings.xwm_path);
    EXPECT_EQ(got.lip_option, c.settings.lip_option);
    EXPECT_EQ(got.lip_path, c.settings.lip_path);
    EXPECT_EQ(got.test_only, c.settings.test_only);
    // The expected operation is worked out from the expected settings by the same rule
    // operation_of keeps. -e is an extraction; otherwise a lip option means a rebuild, and its
    // absence an audio replacement.
    EXPECT_EQ(operation_of(got),
              c.settings.command == "-e"      ? Operation::kExtract
              : c.settings.lip_option.empty() ? Operation::kReplaceAudio
                                              : Operation::kRebuild);
  } else {
    // The entry is compared whole, so any change of wording or escaping shows here.
    EXPECT_EQ(logged, c.logged);
  }
}

// Traces: "-e voice" has five characters, so one is kept and ".xwm" appended, giving "v.xwm". "-i
// a.f new.xwm" passes because no name is derived without /l. "-e voice.fuz a b" passes because
// parse_extract reads its last argument only when argc is exactly 4. "-ex" is three characters, so
// it is short enough and fails as a command, while "-extract" fails as an overlong first argument.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCommandLine,
    testing::Values(
        ParseCase{{}, false, {}, entry("invalid number of arguments (0)")},
        ParseCase{{"-e"}, false, {}, entry("invalid number of arguments (1)")},
        ParseCase{{"-x", "voice.fuz"}, false, {}, entry("invalid command: -x")},
        ParseCase{{"-E", "voice.fuz"}, false, {}, entry("invalid command: -E")},
        // Never cut to fit: -ex is not -e.
        ParseCase{
            {"-ex", "voice.fuz"}, false, {}, entry("invalid command: -ex")},
        ParseCase{{"-extract", "voice.fuz"},
                  false,
                  {},
                  entry("invalid first argument: -extract")},
        ParseCase{{"-e", "voice.fuz"},
                  true,
                  settings("-e", "voice.fuz", "voice.xwm", "", ""),
                  ""},
        ParseCase{{"-e", "voice.fuz", "/l"},
                  true,
                  settings("-e", "voice.fuz", "voice.xwm", "/l", "voice.lip"),
                  ""},
        ParseCase{{"-e", "voice.fuz", "a", "b"},
                  true,
                  settings("-e", "voice.fuz", "voice.xwm", "", ""),
                  ""},
        ParseCase{{"-e", "voice.fuz", "new.xwm"},
                  false,
                  {},
                  entry("invalid last argument (expected /l): new.xwm")},
        ParseCase{{"-e", "voice.fuz", "/x"},
                  false,
                  {},
                  entry("invalid option for extraction (expected /l): /x")},
        ParseCase{{"-e", "voice.fuz", "/L"},
                  false,
                  {},
                  entry("invalid option for extraction (expected /l): /L")},
        ParseCase{{"-e", "voice.fuz", "/lx"},
                  false,
                  {},
                  entry("invalid option for extraction (expected /l): /lx")},
        ParseCase{{"-i", "voice.fuz"}, false, {}, entry(kInsertMissing)},
        ParseCase{{"-i", "voice.fuz", "new.xwm", "/l", "extra"},
                  false,
                  {},
                  entry(kInsertMissing)},
        ParseCase{{"-i", "voice.fuz", "new.xwm"},
                  true,
                  settings("-i", "voice.fuz", "new.xwm", "", ""),
                  ""},
        ParseCase{{"-i", "voice.fuz", "new.xwm", "/l"},
                  true,
                  settings("-i", "voice.fuz", "new.xwm", "/l", "voice.lip"),
                  ""},
        ParseCase{{"-i", "voice.fuz", "new.xwm", "/x"},
                  false,
                  {},
                  entry("invalid option for insertion (expected /l): /x")},
        ParseCase{{"-i", "voice.fuz", "new.xwm", "/lx"},
                  false,
                  {},
                  entry("invalid option for insertion (expected /l): /lx")},
        ParseCase{{"-i", "voice.fuz", "new.xwm", "/long"},
                  false,
                  {},
                  entry("invalid last argument: /long")},
        // Too short to derive a name from, where one is needed.
        ParseCase{{"-e", "a.f"},
                  false,
                  {},
                  entry("file name too short to derive the .xwm file name from "
                        "(4 characters at least): a.f")},
        ParseCase{{"-i", "a.f", "new.xwm", "/l"},
                  false,
                  {},
                  entry("file name too short to derive the .lip file name from "
                        "(4 characters at least): a.f")},
        ParseCase{{"-i", "a.f", "new.xwm"},
                  true,
                  settings("-i", "a.f", "new.xwm", "", ""),
                  ""},
        ParseCase{{"-e", "voice"},
                  true,
                  settings("-e", "voice", "v.xwm", "", ""),
                  ""},
        // -t tests the command its words would be after -e or -i, and its
        // arguments are checked as that command's.
        ParseCase{{"-t", "voice.fuz"},
                  true,
                  tested(settings("-e", "voice.fuz", "voice.xwm", "", "")),
                  ""},
        ParseCase{
            {"-t", "voice.fuz", "/l"},
            true,
            tested(settings("-e", "voice.fuz", "voice.xwm", "/l", "voice.lip")),
            ""},
        ParseCase{{"-t", "voice.fuz", "new.xwm"},
                  true,
                  tested(settings("-i", "voice.fuz", "new.xwm", "", "")),
                  ""},
        ParseCase{
            {"-t", "voice.fuz", "new.xwm", "/l"},
            true,
            tested(settings("-i", "voice.fuz", "new.xwm", "/l", "voice.lip")),
            ""},
        ParseCase{{"-t"}, false, {}, entry("invalid number of arguments (1)")},
        ParseCase{{"-T", "voice.fuz"}, false, {}, entry("invalid command: -T")},
        ParseCase{{"-t", "voice.fuz", "new.xwm", "/x"},
                  false,
                  {},
                  entry("invalid option for insertion (expected /l): /x")},
        ParseCase{{"-t", "voice.fuz", "new.xwm", "/long"},
                  false,
                  {},
                  entry("invalid last argument: /long")},
        ParseCase{{"-t", "voice.fuz", "new.xwm", "/l", "extra"},
                  false,
                  {},
                  entry(kInsertMissing)},
        ParseCase{{"-t", "a.f"},
                  false,
                  {},
                  entry("file name too short to derive the .xwm file name from "
                        "(4 characters at least): a.f")},
        // Lengths count characters, not bytes: an en dash pasted for a
        // hyphen is a wrong command, not an overlong argument.
        ParseCase{{"\xE2\x80\x93"
                   "e",
                   "voice.fuz"},
                  false,
                  {},
                  entry("invalid command: \xE2\x80\x93"
                        "e")},
        ParseCase{{"-e", "voice.fuz", "/\xD0\xBB"},
                  false,
                  {},
                  entry("invalid option for extraction (expected /l): "
                        "/\xD0\xBB")},
        ParseCase{{"-e", "\xD1\x91\xD0\xB6"},  // two characters
                  false,
                  {},
                  entry("file name too short to derive the .xwm file name from "
                        "(4 characters at least): \xD1\x91\xD0\xB6")},
        ParseCase{
            {"-e", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
            true,
            settings("-e", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
                     ".xwm", "", ""),
            ""},
        // Bytes that are no UTF-8 count one each.
        ParseCase{{"-e", "voice.fuz", "\xFF\xFE\xFD"},
                  false,
                  {},
                  entry("invalid option for extraction (expected /l): "
                        "\xFF\xFE\xFD")},
        ParseCase{{"-e", "voice.fuz", "\xFF\xFE\xFD\xFC"},
                  false,
                  {},
                  entry("invalid last argument (expected /l): "
                        "\xFF\xFE\xFD\xFC")},
        // Control characters never reach the log as they are.
        ParseCase{
            {"-e\n", "voice.fuz"}, false, {}, entry("invalid command: -e\\n")},
        ParseCase{{"-i", "voice.fuz", "new.xwm", "/l\r"},
                  false,
                  {},
                  entry("invalid option for insertion (expected /l): /l\\r")}));

// No argument length limit applies to the container path: a 600-character folder passes through.
// Only its last four characters are replaced, for both the xwm name and, through /l, the lip name.
TEST(ParseCommandLine, TakesPathsOfAnyLength) {
  std::string long_dir(600, 'd');
  std::string fuz = long_dir + "/voice.fuz";
  RunSettings got;
  std::string logged;
  ASSERT_TRUE(parse({"-e", fuz, "/l"}, &got, &logged)) << logged;
  EXPECT_EQ(got.xwm_path, long_dir + "/voice.xwm");
  EXPECT_EQ(got.lip_path, long_dir + "/voice.lip");
}

// `suffix` must point at four characters, since replace_last_four copies exactly four from it.
struct SuffixCase {
  std::string path;
  const char* suffix;
  std::string expected;
};

void PrintTo(const SuffixCase& c, std::ostream* os) {
  *os << c.path << " + " << c.suffix;
}

class ReplaceLastFour : public testing::TestWithParam<SuffixCase> {};

TEST_P(ReplaceLastFour, OverwritesExactlyTheLastFourCharacters) {
  const SuffixCase& c = GetParam();
  // Compares the whole result, so one character too many kept or cut shows as a mismatch.
  EXPECT_EQ(replace_last_four(c.path, c.suffix), c.expected);
}

// Traces: "a.fuzz" has six characters, so the first two, "a.", are kept and ".xwm" appended,
// giving "a..xwm". "abcd" keeps none, so the result is the suffix alone. "ab" followed by four
// bytes that start no character is six characters, so "ab" is kept. A name shorter than four
// characters is not covered here; derive() refuses it before this is called.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceLastFour,
    testing::Values(
        SuffixCase{"voice.fuz", ".xwm", "voice.xwm"},
        SuffixCase{"voice", ".xwm", "v.xwm"},
        SuffixCase{"a.fuzz", ".xwm", "a..xwm"},
        SuffixCase{"dir.x/voice.fuz", ".xwm", "dir.x/voice.xwm"},
        SuffixCase{"voice.fuz", ".lip", "voice.lip"},
        SuffixCase{"abcd", ".lip", ".lip"},
        SuffixCase{"\xD0\xB3\xD0\xBE\xD0\xBB\xD0\xBE\xD1\x81."
                   "\xD1\x84\xD1\x83\xD0\xB7",
                   ".xwm", "\xD0\xB3\xD0\xBE\xD0\xBB\xD0\xBE\xD1\x81.xwm"},
        SuffixCase{"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
                   "\xE2\x82\xAC",
                   ".xwm", "\xE2\x82\xAC.xwm"},
        // Four bytes that start no character are four characters.
        SuffixCase{"ab\xE2\x82\xFF\xFE", ".lip", "ab.lip"},
        SuffixCase{"a\xF0\x9F\x8E\xA4.fuz", ".xwm", "a\xF0\x9F\x8E\xA4.xwm"}));

}  // namespace
