// What must hold on every platform the tool is built for: text files in the
// platform's convention, names in any script, and paths of any length, for
// every command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

#ifdef _WIN32
#include <windows.h>

#include "fileio/base/text.h"
#endif

namespace fs = std::filesystem;

namespace {

TEST(Platform, ErrorLogUsesThePlatformsLineBreaks) {
  TempDir dir;
  // Running -e on a file that does not exist only serves to put one entry into errors.log; the
  // run's status is not checked here.
  run_tool(dir.path(), {"-e", "missing.fuz"});
  std::string raw = read_text(dir / "errors.log");
#ifdef _WIN32
  const std::string line_break = "\r\n";
#else
  const std::string line_break = "\n";
#endif
  // An entry is a message line, an "error:" line and an empty line, so the break shows up three
  // times and is compared byte for byte, CR LF on Windows.
  EXPECT_EQ(raw, "vostrel.exe - unable to open file for reading: missing.fuz" +
                     line_break + "error: " + error_text(ENOENT) + line_break +
                     line_break);
}

// Every command once on the container `fuz` (a path relative to the
// directory), checking each file's bytes.
void run_every_command(const TempDir& dir, const std::string& folder,
                       const std::string& stem) {
  // fs::u8path reads the folder as UTF-8 on every platform, so on Windows it does not go through
  // the narrow code page.
  fs::path place = dir.path() / fs::u8path(folder);
  fs::create_directories(place);
  // The arguments stay UTF-8 strings relative to dir, the form in which the tool receives them on
  // its command line.
  std::string fuz = folder + "/" + stem + ".fuz";
  std::string new_xwm = folder + "/" + stem + "-new.xwm";
  Bytes lip = lip_bytes(33);
  Bytes xwm = riff_bytes(70);
  Bytes container = make_container(lip, xwm);
  write_file(place / fs::u8path(stem + ".fuz"), container);
  write_file(place / fs::u8path(stem + "-new.xwm"), riff_bytes(50, 3));

  // -e with /l writes stem.xwm and stem.lip beside the container; streaming the log into the
  // failure message shows why a run failed.
  RunResult extracted = run_tool(dir.path(), {"-e", fuz, "/l"});
  EXPECT_EQ(extracted.status, 0) << read_log(dir.path());
  EXPECT_EQ(read_file(place / fs::u8path(stem + ".xwm")), xwm);
  EXPECT_EQ(read_file(place / fs::u8path(stem + ".lip")), lip);

  EXPECT_EQ(run_tool(dir.path(), {"-i", fuz, new_xwm}).status, 0)
      << read_log(dir.path());
  // The first 12 bytes are the header. -i without /l keeps the header and the 33-byte lip block
  // and replaces only the audio, giving 12 + 33 + 50 bytes.
  Bytes header(container.begin(), container.begin() + 12);
  EXPECT_EQ(read_file(place / fs::u8path(stem + ".fuz")),
            concat({header, lip, riff_bytes(50, 3)}));

  // Over the container that exists now, from the lip file extracted above.
  EXPECT_EQ(run_tool(dir.path(), {"-i", fuz, new_xwm, "/l"}).status, 0)
      << read_log(dir.path());
  // Rebuilding with /l from the extracted lip file must give the same bytes, so the header the
  // tool builds has to match the one make_container wrote.
  EXPECT_EQ(read_file(place / fs::u8path(stem + ".fuz")),
            concat({header, lip, riff_bytes(50, 3)}));
  EXPECT_EQ(read_log(dir.path()), "");
  // Exactly these four names, so no temporary file of the tool is left behind.
  EXPECT_EQ(list_dir(place),
            (std::vector<std::string>{stem + "-new.xwm", stem + ".fuz",
                                      stem + ".lip", stem + ".xwm"}));
}

TEST(Platform, NamesInAnyScriptWorkForEveryCommand) {
  TempDir dir;
  // Both folder and stem are given as UTF-8 byte escapes holding multi-byte characters.
  run_every_command(dir, "J\xC3\xBCrgen",
                    "\xD0\xB3\xD0\xBE\xD0\xBB\xD0\xBE\xD1\x81");
}

TEST(Platform, PathsLongerThan260CharactersWorkForEveryCommand) {
  TempDir dir;
  std::string folder;
  // Three segments of 100 characters each ('k', 'l', 'm'), joined by two slashes, make 302
  // characters.
  for (int i = 0; i < 3; ++i) {
    if (i) folder += "/";
    folder += std::string(100, static_cast<char>('k' + i));
  }
  // 302 + 14 = 316, so every path the commands use passes 260 characters.
  ASSERT_GT(folder.size() + std::string("/voice-new.xwm").size(), 300u);
  run_every_command(dir, folder, "voice");
}

TEST(Platform, MessagesNameTheFileAsTheUserWroteIt) {
  TempDir dir;
  // The folder does not exist; the entry must repeat the argument exactly as passed.
  const std::string missing = "\xD0\xBD\xD0\xB5\xD1\x82/voice.fuz";
  EXPECT_EQ(run_tool(dir.path(), {"-e", missing}).status, 1);
  EXPECT_EQ(read_log(dir.path()),
            system_entry("unable to open file for reading", missing,
                         error_text(ENOENT)));
}

#ifdef _WIN32
// The executable's properties show the project's version, name and
// copyright, as Windows users look them up.
TEST(Platform, TheExecutableCarriesItsVersion) {
  std::wstring binary = native_name(tool_binary()).native();
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(binary.c_str(), &handle);
  ASSERT_GT(size, 0u);
  std::vector<unsigned char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(binary.c_str(), 0, size, info.data()));
  // Answers an empty string when the key is missing or holds nothing; length counts the
  // terminating null, hence length - 1.
  auto text = [&](const wchar_t* name) {
    wchar_t* value = nullptr;
    UINT length = 0;
    std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    if (!VerQueryValueW(info.data(), key.c_str(),
                        reinterpret_cast<void**>(&value), &length) ||
        length == 0)
      return std::string();
    return utf8_from_wide(std::wstring(value, length - 1));
  };
  EXPECT_EQ(text(L"FileVersion"), VOSTREL_VERSION);
  EXPECT_EQ(text(L"ProductVersion"), VOSTREL_VERSION);
  EXPECT_EQ(text(L"ProductName"), "vostrel");
  EXPECT_EQ(text(L"OriginalFilename"), "vostrel.exe");
  EXPECT_EQ(text(L"LegalCopyright"), "Copyright (c) 2026 The vostrel authors");
  EXPECT_FALSE(text(L"FileDescription").empty());
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\",
                             reinterpret_cast<void**>(&fixed), &length));
  // Only the first three words of the fixed file version are compared; the fourth is ignored.
  std::string version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                        std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                        std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(version, VOSTREL_VERSION);
}
#endif

}  // namespace
