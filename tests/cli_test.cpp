// The command line, the exit status and the errors.log contract, seen from
// outside the binary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

const char kUsage[] =
    "\nVostrel.exe - extracts/inserts xwm file from/into fuz file\n"
    "\nUsage: vostrel -command fuzfile [xwmfile] [/l]\n"
    "command must be \"-e\" (extract) or \"-i\" (insert)\n"
    "fuzfile and xwmfile must be file names or absolute file paths\n"
    "If /l is present, the otherwise ignored lip file is processed\n";

struct RejectCase {
  std::vector<std::string> args;
  bool usage;
  std::string entry;
};

void PrintTo(const RejectCase& c, std::ostream* os) {
  *os << "vostrel";
  for (const std::string& arg : c.args) *os << ' ' << arg;
}

class RejectedCommandLine : public testing::TestWithParam<RejectCase> {};

TEST_P(RejectedCommandLine, ExitsOneWithOneEntryAndTouchesNothing) {
  const RejectCase& c = GetParam();
  TempDir dir;
  write_file(dir / "voice.fuz", bytes_of("FUZE"));
  RunResult result = run_tool(dir.path(), c.args);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, c.usage ? kUsage : "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_log(dir.path()), "vostrel.exe - " + c.entry + "\n");
  EXPECT_EQ(list_dir(dir.path()),
            (std::vector<std::string>{"errors.log", "voice.fuz"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedCommandLine,
    testing::Values(
        RejectCase{{}, true, "invalid number of arguments (0)"},
        RejectCase{{"-e"}, true, "invalid number of arguments (1)"},
        RejectCase{{"-extract", "voice.fuz"},
                   true,
                   "invalid first argument: -extract"},
        RejectCase{{"-x", "voice.fuz"}, false, "invalid command: -x"},
        RejectCase{{"-ex", "voice.fuz"}, false, "invalid command: -ex"},
        RejectCase{{"-e", "voice.fuz", "/lx"},
                   false,
                   "invalid option for extraction (expected /l): /lx"},
        RejectCase{{"-i", "voice.fuz", "new.xwm", "/long"},
                   false,
                   "invalid last argument: /long"},
        RejectCase{{"-i", "voice.fuz"},
                   false,
                   "second parameter (xwm file) missing for insert command"},
        RejectCase{{"-e", "v.f"},
                   false,
                   "file name too short to derive the .xwm file name from (4 "
                   "characters at least): v.f"}));

TEST(ErrorLog, ASuccessfulRunLeavesItEmptyOrUnchanged) {
  TempDir dir;
  Bytes container = make_container({}, riff_bytes(40));
  write_file(dir / "voice.fuz", container);
  RunResult result = run_tool(dir.path(), {"-e", "voice.fuz"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(read_log(dir.path()), "");

  write_file(dir / "errors.log", bytes_of(platform_text("earlier entry\n")));
  EXPECT_EQ(run_tool(dir.path(), {"-e", "voice.fuz"}).status, 0);
  EXPECT_EQ(read_log(dir.path()), "earlier entry\n");
}

TEST(ErrorLog, EntriesOfSuccessiveRunsAccumulate) {
  TempDir dir;
  run_tool(dir.path(), {"-x", "a.fuz"});
  run_tool(dir.path(), {"-e", "missing.fuz"});
  EXPECT_EQ(read_log(dir.path()),
            "vostrel.exe - invalid command: -x\n" +
                system_entry("unable to open file for reading", "missing.fuz",
                             error_text(ENOENT)));
}

TEST(ErrorLog, WhenItCannotBeOpenedTheRunEndsWithTwoAndSaysNothing) {
  TempDir dir;
  // A directory cannot be opened for appending, even by root.
  fs::create_directory(dir / "errors.log");
  write_file(dir / "voice.fuz", make_container({}, riff_bytes(40)));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{},
        std::vector<std::string>{"-e", "voice.fuz"}}) {
    RunResult result = run_tool(dir.path(), args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
  EXPECT_FALSE(fs::exists(dir / "voice.xwm"));
}

}  // namespace
