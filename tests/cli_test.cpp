// The command line, the exit status and the errors.log contract, seen from
// outside the binary.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdexcept>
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

// Lets gtest name a failing parameter by its command line, such as "vostrel -e v.f", rather than
// printing the struct's raw bytes.
void PrintTo(const RejectCase& c, std::ostream* os) {
  *os << "vostrel";
  for (const std::string& arg : c.args) *os << ' ' << arg;
}

class RejectedCommandLine : public testing::TestWithParam<RejectCase> {};

// voice.fuz holds only the signature, which an extraction would report as damaged, so the one
// expected entry shows that the arguments were refused first. The listing then shows that nothing
// besides errors.log was created.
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

// The cases run through the argument count, the shape of the first argument, the command letter,
// the trailing option and the derived name. "v.f" has 3 characters, one fewer than the 4 required.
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
  // An empty lip block and 40 bytes of audio make a container that -e extracts without error.
  Bytes container = make_container({}, riff_bytes(40));
  write_file(dir / "voice.fuz", container);
  RunResult result = run_tool(dir.path(), {"-e", "voice.fuz"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(read_log(dir.path()), "");

  // A successful run after an earlier entry must neither truncate the log nor append to it.
  write_file(dir / "errors.log", bytes_of(platform_text("earlier entry\n")));
  EXPECT_EQ(run_tool(dir.path(), {"-e", "voice.fuz"}).status, 0);
  EXPECT_EQ(read_log(dir.path()), "earlier entry\n");
}

// Two different failures in one directory are appended in run order. Neither run clears what the
// other wrote.
TEST(ErrorLog, EntriesOfSuccessiveRunsAccumulate) {
  TempDir dir;
  run_tool(dir.path(), {"-x", "a.fuz"});
  run_tool(dir.path(), {"-e", "missing.fuz"});
  EXPECT_EQ(read_log(dir.path()),
            "vostrel.exe - invalid command: -x\n" +
                system_entry("unable to open file for reading", "missing.fuz",
                             error_text(ENOENT)));
}

// With errors.log a directory the tool has nowhere to report. So a rejected command line and a
// valid extraction both end with status 2 and print nothing.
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
  // Even the valid -e run creates no voice.xwm once the log cannot be opened.
  EXPECT_FALSE(fs::exists(dir / "voice.xwm"));
}

#ifndef _WIN32
// What the test below runs: a tool whose shell stops itself before the tool
// starts, so that the run never ends.
void run_a_tool_that_hangs() {
  TempDir dir;
  RunOptions options;
  options.time_limit_seconds = 0.2;
  // The trailing "sh" becomes $0 of the -c script, so every word after it lands in "$@". The shell
  // stops itself with SIGSTOP before the exec, so only the 0.2 s limit can end the run.
  options.wrapper = {"sh", "-c", "kill -STOP $$; exec \"$@\"", "sh"};
  // Catching runtime_error keeps the kill from escaping this helper. Only the failure the harness
  // records is checked.
  try {
    run_tool(dir.path(), {"-e", "voice.fuz"}, options);
  } catch (const std::runtime_error&) {
    // What a killed run leaves is not looked at.
  }
}

// A run of the tool that never ends fails its test once its time is up,
// rather than holding the whole suite.
TEST(Harness, ARunThatHangsFailsItsTestInTime) {
  // EXPECT_NONFATAL_FAILURE cannot refer to local variables, hence the helper function. It passes
  // only if exactly one nonfatal failure containing this text is reported.
  EXPECT_NONFATAL_FAILURE(run_a_tool_that_hangs(),
                          "did not end within 0.2 s and was killed");
}
#endif

}  // namespace
