// What must hold on every platform the tool is built for: text files in the
// platform's convention, names in any script, and paths of any length, for
// every command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

TEST(Platform, ErrorLogUsesThePlatformsLineBreaks) {
  TempDir dir;
  run_tool(dir.path(), {"-e", "missing.fuz"});
  std::string raw = read_text(dir / "errors.log");
#ifdef _WIN32
  const std::string line_break = "\r\n";
#else
  const std::string line_break = "\n";
#endif
  EXPECT_EQ(raw, "vostrel.exe - unable to open file for reading: missing.fuz" +
                     line_break + "error: " + error_text(ENOENT) + line_break +
                     line_break);
}

// Every command once on the container `fuz` (a path relative to the
// directory), checking each file's bytes.
void run_every_command(const TempDir& dir, const std::string& folder,
                       const std::string& stem) {
  fs::path place = dir.path() / fs::u8path(folder);
  fs::create_directories(place);
  std::string fuz = folder + "/" + stem + ".fuz";
  std::string new_xwm = folder + "/" + stem + "-new.xwm";
  Bytes lip = lip_bytes(33);
  Bytes xwm = riff_bytes(70);
  Bytes container = make_container(lip, xwm);
  write_file(place / fs::u8path(stem + ".fuz"), container);
  write_file(place / fs::u8path(stem + "-new.xwm"), riff_bytes(50, 3));

  RunResult extracted = run_tool(dir.path(), {"-e", fuz, "/l"});
  EXPECT_EQ(extracted.status, 0) << read_log(dir.path());
  EXPECT_EQ(read_file(place / fs::u8path(stem + ".xwm")), xwm);
  EXPECT_EQ(read_file(place / fs::u8path(stem + ".lip")), lip);

  EXPECT_EQ(run_tool(dir.path(), {"-i", fuz, new_xwm}).status, 0)
      << read_log(dir.path());
  Bytes header(container.begin(), container.begin() + 12);
  EXPECT_EQ(read_file(place / fs::u8path(stem + ".fuz")),
            concat({header, lip, riff_bytes(50, 3)}));

  // Over the container that exists now, from the lip file extracted above.
  EXPECT_EQ(run_tool(dir.path(), {"-i", fuz, new_xwm, "/l"}).status, 0)
      << read_log(dir.path());
  EXPECT_EQ(read_file(place / fs::u8path(stem + ".fuz")),
            concat({header, lip, riff_bytes(50, 3)}));
  EXPECT_EQ(read_log(dir.path()), "");
  EXPECT_EQ(list_dir(place),
            (std::vector<std::string>{stem + "-new.xwm", stem + ".fuz",
                                      stem + ".lip", stem + ".xwm"}));
}

TEST(Platform, NamesInAnyScriptWorkForEveryCommand) {
  TempDir dir;
  run_every_command(dir, "J\xC3\xBCrgen",
                    "\xD0\xB3\xD0\xBE\xD0\xBB\xD0\xBE\xD1\x81");
}

TEST(Platform, PathsLongerThan260CharactersWorkForEveryCommand) {
  TempDir dir;
  std::string folder;
  for (int i = 0; i < 3; ++i) {
    if (i) folder += "/";
    folder += std::string(100, static_cast<char>('k' + i));
  }
  run_every_command(dir, folder, "voice");
}

TEST(Platform, MessagesNameTheFileAsTheUserWroteIt) {
  TempDir dir;
  const std::string missing = "\xD0\xBD\xD0\xB5\xD1\x82/voice.fuz";
  EXPECT_EQ(run_tool(dir.path(), {"-e", missing}).status, 1);
  EXPECT_EQ(read_log(dir.path()),
            system_entry("unable to open file for reading", missing,
                         error_text(ENOENT)));
}

}  // namespace
