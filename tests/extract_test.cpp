// Extraction (-e), seen from outside the binary.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

// The same container is extracted with and without /l. Without it no voice.lip may appear, and in
// both cases the container must be left byte for byte as it was.
TEST(Extract, WritesTheAudioAndWithTheOptionTheLipBlock) {
  Bytes lip = lip_bytes(300);
  Bytes xwm = riff_bytes(1000);
  Bytes container = make_container(lip, xwm);
  struct Case {
    std::vector<std::string> args;
    Names files;
  } cases[] = {
      {{"-e", "voice.fuz"}, {"errors.log", "voice.fuz", "voice.xwm"}},
      {{"-e", "voice.fuz", "/l"},
       {"errors.log", "voice.fuz", "voice.lip", "voice.xwm"}},
  };
  for (const Case& c : cases) {
    // A fresh directory per case, so files written by the first case cannot show up in the second
    // case's listing.
    TempDir dir;
    write_file(dir / "voice.fuz", container);
    RunResult result = run_tool(dir.path(), c.args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(read_log(dir.path()), "");
    EXPECT_EQ(list_dir(dir.path()), c.files);
    EXPECT_EQ(read_file(dir / "voice.xwm"), xwm);
    EXPECT_EQ(read_file(dir / "voice.fuz"), container);
    // voice.lip exists only in the /l case, which the listing above has already checked.
    if (fs::exists(dir / "voice.lip")) {
      EXPECT_EQ(read_file(dir / "voice.lip"), lip);
    }
  }
}

TEST(Extract, TreatsEveryVersionAlikeAndOverwritesEarlierOutput) {
  TempDir dir;
  Bytes xwm = riff_bytes(64);
  // Built with 2 as make_container's third argument, where the other tests use 1.
  write_file(dir / "voice.fuz", make_container(lip_bytes(5), xwm, 2));
  // The earlier files (5000 and 7000 bytes) are longer than the new outputs. Equal reads therefore
  // show that the tool replaces them whole rather than writing over their start.
  write_file(dir / "voice.xwm", riff_bytes(5000, 9));
  write_file(dir / "voice.lip", lip_bytes(7000));
  EXPECT_EQ(run_tool(dir.path(), {"-e", "voice.fuz", "/l"}).status, 0);
  EXPECT_EQ(read_file(dir / "voice.xwm"), xwm);
  EXPECT_EQ(read_file(dir / "voice.lip"), lip_bytes(5));
}

// With /l but an empty lip block, no voice.lip is created at all, not even an empty one.
TEST(Extract, AnEmptyLipBlockGivesNoLipFile) {
  TempDir dir;
  Bytes xwm = riff_bytes(64);
  write_file(dir / "voice.fuz", make_container({}, xwm));
  EXPECT_EQ(run_tool(dir.path(), {"-e", "voice.fuz", "/l"}).status, 0);
  EXPECT_EQ(list_dir(dir.path()),
            (Names{"errors.log", "voice.fuz", "voice.xwm"}));
  EXPECT_EQ(read_file(dir / "voice.xwm"), xwm);
}

TEST(Extract, SplitsLipBlocksOf64KiBAndMoreRecordedInTheReservedBytes) {
  TempDir dir;
  Bytes lip = lip_bytes(70000);
  Bytes xwm = riff_bytes(100);
  // 70000 is 0x1'1170. The high part, 1, goes in as the last argument, and bytes 8 and 9 are set
  // to 0x70, 0x11, which is 0x1170 read little-endian. A tool reading only those two bytes would
  // take 0x1170 = 4464 bytes of lip and cut the lip block short.
  Bytes container = make_container(lip, xwm, 1, 1);  // 70000 = 0x1'1170
  container[8] = 0x70;
  container[9] = 0x11;
  write_file(dir / "voice.fuz", container);
  EXPECT_EQ(run_tool(dir.path(), {"-e", "voice.fuz", "/l"}).status, 0);
  EXPECT_EQ(read_file(dir / "voice.xwm"), xwm);
  EXPECT_EQ(read_file(dir / "voice.lip"), lip);
}

TEST(Extract, NothingAfterTheLipBlockIsAFailedWrite) {
  TempDir dir;
  // An 8-byte lip block with no audio after it: voice.xwm is still created, stays at 0 bytes, and
  // the write failure is logged with the text for error number 0.
  write_file(dir / "voice.fuz", make_container(lip_bytes(8), {}));
  RunResult result = run_tool(dir.path(), {"-e", "voice.fuz", "/l"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_log(dir.path()), system_entry("unable to write to file",
                                               "voice.xwm", error_text(0)));
  EXPECT_EQ(list_dir(dir.path()),
            (Names{"errors.log", "voice.fuz", "voice.xwm"}));
  EXPECT_EQ(fs::file_size(dir / "voice.xwm"), 0u);
}

// A container that must be refused, with the name shown in the trace and the whole expected log
// text.
struct RejectCase {
  const char* name;
  Bytes container;  // empty: no container file at all
  std::string entry;
};

TEST(Extract, RejectsWhatIsNoWholeContainerAndCreatesNothing) {
  const std::string damaged =
      "vostrel.exe - fuz file is damaged (its lip block runs past its end): "
      "voice.fuz\n";
  const std::string not_fuz =
      "vostrel.exe - file is not FUZE format: voice.fuz\n";
  Bytes whole = make_container(lip_bytes(10), riff_bytes(8));
  // "FUZ" is too short for the four-byte signature and counts as not FUZE, while "FUZE" alone
  // counts as damaged. The cut copies of a valid container, and an empty lip block given 0xFFFF as
  // the last argument, must also be reported as damaged.
  RejectCase cases[] = {
      {"missing",
       {},
       system_entry("unable to open file for reading", "voice.fuz",
                    error_text(ENOENT))},
      {"riff file", riff_bytes(40), not_fuz},
      {"three bytes", bytes_of("FUZ"), not_fuz},
      {"signature only", bytes_of("FUZE"), damaged},
      {"eleven bytes", Bytes(whole.begin(), whole.begin() + 11), damaged},
      {"lip cut", Bytes(whole.begin(), whole.begin() + 21), damaged},
      {"huge lip length", make_container({}, riff_bytes(8), 1, 0xFFFF),
       damaged},
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // An empty container stands for no file at all, so the missing case expects errors.log alone.
    if (!c.container.empty()) write_file(dir / "voice.fuz", c.container);
    RunResult result = run_tool(dir.path(), {"-e", "voice.fuz", "/l"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_log(dir.path()), c.entry);
    Names expected = {"errors.log"};
    if (!c.container.empty()) expected.push_back("voice.fuz");
    // Not even a partial voice.xwm or voice.lip may be left behind by a refused container.
    EXPECT_EQ(list_dir(dir.path()), expected);
  }
}

// Each case has an output name that resolves to the container itself. "-e voice.xwm" derives
// voice.xwm again, "-e voice.lip /l" derives voice.lip again, and in the link case voice.fuz and
// voice.xwm both point at real.fuz.
TEST(Extract, NeverWritesOverItsOwnContainer) {
  Bytes container = make_container(lip_bytes(10), riff_bytes(30));
  struct Case {
    const char* container_name;
    const char* link_name;  // a link to the container, or null
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {"voice.xwm", nullptr, {"-e", "voice.xwm"}, "voice.xwm"},
      {"voice.lip", nullptr, {"-e", "voice.lip", "/l"}, "voice.lip"},
      {"real.fuz", "voice.xwm", {"-e", "voice.fuz"}, "voice.xwm"},
  };
  std::string skipped;
  for (const Case& c : cases) {
    // Link cases are collected rather than dropped, so the test reports a skip naming them once
    // the other cases have run.
    if (c.link_name && !kHasLinksAndModes) {
      skipped += std::string(" ") + c.output;
      continue;
    }
    SCOPED_TRACE(c.output);
    TempDir dir;
    write_file(dir / c.container_name, container);
    if (c.link_name) {
      // A relative target is resolved from the link's own directory, so both links reach real.fuz
      // inside the temporary directory.
      fs::create_symlink(c.container_name, dir / c.link_name);
      fs::create_symlink(c.container_name, dir / "voice.fuz");
    }
    RunResult result = run_tool(dir.path(), c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_log(dir.path()),
              "vostrel.exe - output file would overwrite the container: " +
                  c.output + "\n");
    // Whichever name led to it, the container must read back unchanged.
    EXPECT_EQ(read_file(dir / c.container_name), container);
  }
  if (!skipped.empty()) {
    GTEST_SKIP() << "the cases through a symbolic link (" << skipped
                 << " ) need links, which are not used on Windows; the others "
                    "ran";
  }
}

// Nor the audio it takes out with the lip block: a lip file that is another
// name of the audio's file (a link, or a hard link) fails the container once
// the audio is written, and the audio is left whole.
TEST(Extract, NeverWritesTheLipBlockOverTheAudio) {
  Bytes container = make_container(lip_bytes(10), riff_bytes(30));
  struct Case {
    const char* name;
    bool hard;
    bool audio_there;  // voice.xwm there before the run
  } cases[] = {{"a link, the audio there", false, true},
               {"a link, the audio not there yet", false, false},
               {"a hard link", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Hard links run everywhere; only the symbolic-link cases need kHasLinksAndModes.
    if (!c.hard && !kHasLinksAndModes) continue;
    TempDir dir;
    write_file(dir / "voice.fuz", container);
    // The 3-byte file gives the hard link something to link to. Without it the symbolic link
    // dangles until the tool writes voice.xwm.
    if (c.audio_there) write_file(dir / "voice.xwm", lip_bytes(3));
    if (c.hard)
      fs::create_hard_link(dir / "voice.xwm", dir / "voice.lip");
    else
      fs::create_symlink("voice.xwm", dir / "voice.lip");
    RunResult result = run_tool(dir.path(), {"-e", "voice.fuz", "/l"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_log(dir.path()),
              "vostrel.exe - output file was already written by this run: "
              "voice.lip\n");
    // voice.xwm ends as the 30 bytes of audio rather than the 10-byte lip block, so the lip write
    // was refused before the shared file was touched.
    EXPECT_EQ(read_file(dir / "voice.xwm"), riff_bytes(30));
  }
}

// The audio is written first and the lip block only after it: whatever is
// wrong with the lip file's name, the audio is written, and where the audio
// fails the lip file's name is never looked at. A single container and a
// folder run alike.
TEST(Extract, WritesTheAudioBeforeTheLipFileIsLookedAt) {
  enum class AtLip { kFolder, kLinkToContainer, kLinkToLog };
  // -1 marks an entry built with entry(), which carries no system error text.
  constexpr int kNoSystemError = -1;
  struct Case {
    const char* name;
    bool container_there;
    Bytes audio;  // empty: nothing after the lip block
    AtLip at_lip;
    bool read_only_audio;  // an earlier v.xwm the user may not write
    std::string entry_what;
    const char* entry_name;
    int error;               // kNoSystemError: an entry of one line
    bool on_standard_error;  // the entry is about the log itself
  } cases[] = {
      {"a folder at the lip file's name", true, riff_bytes(30), AtLip::kFolder,
       false, "unable to open file for writing", "v.lip", EISDIR, false},
      {"no audio, a folder at the lip file's name",
       true,
       {},
       AtLip::kFolder,
       false,
       "unable to write to file",
       "v.xwm",
       0,
       false},
      {"no audio, the lip file a link to the container",
       true,
       {},
       AtLip::kLinkToContainer,
       false,
       "unable to write to file",
       "v.xwm",
       0,
       false},
      {"no audio, the lip file a link to the log",
       true,
       {},
       AtLip::kLinkToLog,
       false,
       "unable to write to file",
       "v.xwm",
       0,
       false},
      {"no container, the lip file a link to the log",
       false,
       {},
       AtLip::kLinkToLog,
       false,
       "unable to open file for reading",
       "v.fuz",
       ENOENT,
       false},
      {"the lip file a link to the log, the audio written", true,
       riff_bytes(30), AtLip::kLinkToLog, false,
       "output file would overwrite the error log", "v.lip", kNoSystemError,
       true},
      {"a read-only audio file, a folder at the lip file's name", true,
       riff_bytes(30), AtLip::kFolder, true, "unable to open file for writing",
       "v.xwm", EACCES, false},
  };
  for (bool folder_run : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (folder_run ? ", a folder run" : ""));
      // These cases need symbolic links or file modes, which kHasLinksAndModes says are
      // unavailable.
      if ((c.at_lip != AtLip::kFolder || c.read_only_audio) &&
          !kHasLinksAndModes)
        continue;
      // A folder run follows no link, and walks only the containers there.
      if (folder_run && (c.at_lip != AtLip::kFolder || !c.container_there))
        continue;
      TempDir dir;
      // A folder run passes the directory t instead of v.fuz, and its entries then name files with
      // the platform's separator, as in "t/v.lip".
      fs::path in = folder_run ? dir / "t" : dir.path();
      fs::create_directories(in);
      Bytes container = make_container(lip_bytes(10), c.audio);
      if (c.container_there) write_file(in / "v.fuz", container);
      // The log exists and is empty before the run, so kLinkToLog has a target and an untouched
      // log reads back empty.
      write_file(dir / "errors.log", {});
      if (c.at_lip == AtLip::kFolder) fs::create_directory(in / "v.lip");
      if (c.at_lip == AtLip::kLinkToContainer)
        fs::create_symlink("v.fuz", in / "v.lip");
      if (c.at_lip == AtLip::kLinkToLog)
        fs::create_symlink("errors.log", in / "v.lip");
      RunOptions options;
      // Root may open a 0444 file for writing, so the run is unprivileged. The directory and the
      // log are opened up so that only v.xwm refuses the write.
      if (c.read_only_audio) {
        write_file(in / "v.xwm", lip_bytes(3));
        fs::permissions(in / "v.xwm", fs::perms(0444));
        fs::permissions(dir.path(), fs::perms::all);
        fs::permissions(dir / "errors.log", fs::perms(0666));
        options.unprivileged = true;
      }
      RunResult result = run_tool(
          dir.path(), {"-e", folder_run ? "t" : "v.fuz", "/l"}, options);
#ifdef _WIN32
      const char* under = "t\\";
#else
      const char* under = "t/";
#endif
      std::string shown = (folder_run ? under : "") + std::string(c.entry_name);
      std::string expected =
          c.error == kNoSystemError
              ? entry(c.entry_what + ": " + shown)
              : system_entry(c.entry_what, shown, error_text(c.error));
      EXPECT_EQ(result.status, 1);
      // An entry about the log itself goes to standard error and leaves the log empty. Standard
      // error is compared only for single-container runs.
      EXPECT_EQ(read_log(dir.path()), c.on_standard_error ? "" : expected);
      if (!folder_run) {
        EXPECT_EQ(result.err, c.on_standard_error ? expected : "");
      }
      // The container is never changed. v.xwm holds the new audio, the earlier 3 bytes when it was
      // read-only, or nothing when there was no audio.
      if (c.container_there) {
        EXPECT_EQ(read_file(in / "v.fuz"), container);
        EXPECT_EQ(read_file(in / "v.xwm"),
                  c.read_only_audio ? lip_bytes(3) : c.audio);
      }
      // The folder at v.lip survives the run. In the link cases v.lip is still not a directory.
      EXPECT_EQ(fs::is_directory(in / "v.lip"), c.at_lip == AtLip::kFolder);
    }
  }
}

}  // namespace
