// Insertion (-i, and -i with /l), seen from outside the binary.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

TEST(ReplaceAudio, KeepsHeaderAndLipBlockAndAppendsTheNewAudio) {
  TempDir dir;
  // Version 7: the header is copied, not rebuilt.
  Bytes old_container = make_container(lip_bytes(300), riff_bytes(900), 7);
  Bytes new_xwm = riff_bytes(1234, 5);
  write_file(dir / "voice.fuz", old_container);
  write_file(dir / "new.xwm", new_xwm);
  RunResult result = run_tool(dir.path(), {"-i", "voice.fuz", "new.xwm"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(read_log(dir.path()), "");
  EXPECT_EQ(read_file(dir / "voice.fuz"),
            concat({slice(old_container, 0, 312), new_xwm}));
  EXPECT_EQ(list_dir(dir.path()),
            (Names{"errors.log", "new.xwm", "voice.fuz"}));
}

TEST(ReplaceAudio, KeepsPermissionBitsAndSymbolicLinks) {
  SKIP_WITHOUT_LINKS_AND_MODES();
  TempDir dir;
  fs::create_directory(dir / "store");
  Bytes old_container = make_container(lip_bytes(3), riff_bytes(20));
  write_file(dir / "store" / "real.fuz", old_container);
  fs::permissions(dir / "store" / "real.fuz", fs::perms(0604));
  fs::create_symlink("store/real.fuz", dir / "voice.fuz");
  write_file(dir / "new.xwm", riff_bytes(10, 1));
  EXPECT_EQ(run_tool(dir.path(), {"-i", "voice.fuz", "new.xwm"}).status, 0);
  EXPECT_TRUE(fs::is_symlink(dir / "voice.fuz"));
  EXPECT_EQ(read_file(dir / "store" / "real.fuz"),
            concat({slice(old_container, 0, 15), riff_bytes(10, 1)}));
  EXPECT_EQ(fs::status(dir / "store" / "real.fuz").permissions(),
            fs::perms(0604));
  EXPECT_EQ(list_dir(dir / "store"), Names{"real.fuz"});
}

struct ReplaceReject {
  const char* name;
  Bytes container;  // empty: no container file
  Bytes xwm;        // empty: no xwm file
  std::string entry;
};

TEST(ReplaceAudio, RejectsBadInputsAndLeavesTheContainerAsItWas) {
  Bytes good = make_container(lip_bytes(300), riff_bytes(50));
  Bytes xwm = riff_bytes(40, 3);
  const std::string not_fuz =
      "vostrel.exe - file is not FUZE format: voice.fuz\n";
  ReplaceReject cases[] = {
      {"missing container",
       {},
       xwm,
       system_entry("unable to open file for reading", "voice.fuz",
                    error_text(ENOENT))},
      {"missing xwm",
       good,
       {},
       system_entry("unable to open file for reading", "new.xwm",
                    error_text(ENOENT))},
      {"no riff", good, lip_bytes(40),
       "vostrel.exe - file is not xwm format: new.xwm\n"},
      {"short xwm", good, bytes_of("RIF"),
       "vostrel.exe - file is not xwm format: new.xwm\n"},
      {"neither", riff_bytes(60), lip_bytes(40), not_fuz},
      {"short container", bytes_of("FU"), xwm, not_fuz},
      {"lip past end", slice(good, 0, 200), xwm,
       "vostrel.exe - fuz file is damaged (its lip block runs past its end): "
       "voice.fuz\n"},
  };
  for (const ReplaceReject& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Names files = {"errors.log"};
    if (!c.xwm.empty()) {
      write_file(dir / "new.xwm", c.xwm);
      files.push_back("new.xwm");
    }
    if (!c.container.empty()) {
      write_file(dir / "voice.fuz", c.container);
      files.push_back("voice.fuz");
    }
    RunResult result = run_tool(dir.path(), {"-i", "voice.fuz", "new.xwm"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_log(dir.path()), c.entry);
    EXPECT_EQ(list_dir(dir.path()), files);
    if (!c.container.empty()) {
      EXPECT_EQ(read_file(dir / "voice.fuz"), c.container);
    }
  }
}

// A header of version 1 that records the lip block's length.
Bytes built_header(std::size_t lip_size) {
  return {0x46,
          0x55,
          0x5A,
          0x45,
          1,
          0,
          0,
          0,
          static_cast<unsigned char>(lip_size),
          static_cast<unsigned char>(lip_size >> 8),
          0,
          0};
}

struct RebuildCase {
  const char* name;
  bool has_lip;
  Bytes lip;
  Bytes xwm;
  std::string err;  // the standard-error message
};

// Whatever was at the container's name (here some other file, or nothing)
// is replaced by a header, the lip file and the audio. The audio need not be
// a RIFF file in this form; a lip file that cannot be read is reported on
// standard error and leaves the lip block empty.
TEST(RebuildContainer, BuildsFromTheLipFileAndTheAudio) {
  RebuildCase cases[] = {
      {"lip of 300 bytes", true, lip_bytes(300), riff_bytes(500), ""},
      {"no lip file, audio that is no RIFF file",
       false,
       {},
       lip_bytes(77),
       system_entry("unable to open file for reading", "voice.lip",
                    error_text(ENOENT))},
      {"the largest lip block a header can record", true, lip_bytes(65535),
       riff_bytes(10), ""},
  };
  for (bool container_exists : {true, false}) {
    for (const RebuildCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (container_exists ? "" : ", no container"));
      TempDir dir;
      Names files = {"errors.log", "new.xwm", "voice.fuz"};
      if (c.has_lip) {
        write_file(dir / "voice.lip", c.lip);
        files.push_back("voice.lip");
      }
      write_file(dir / "new.xwm", c.xwm);
      // With a lip file whatever is at the name is replaced; without one,
      // only a container that records no lip data.
      if (container_exists)
        write_file(dir / "voice.fuz", c.has_lip
                                          ? bytes_of("whatever was here before")
                                          : make_container({}, riff_bytes(9)));
      RunResult result =
          run_tool(dir.path(), {"-i", "voice.fuz", "new.xwm", "/l"});
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, c.err);
      EXPECT_EQ(read_log(dir.path()), "");
      EXPECT_EQ(read_file(dir / "voice.fuz"),
                concat({built_header(c.lip.size()), c.lip, c.xwm}));
      EXPECT_EQ(list_dir(dir.path()), files);
    }
  }
}

enum class LipKind : std::uint8_t {
  kPlain,
  kFolder,      // a folder at the container's name
  kOver2GiB,    // grown (sparse) past what is ever read as an input
  kUnreadable,  // the user may write it but not read it
  kEmpty,       // an empty file
};

struct LipDataCase {
  const char* name;
  Bytes container;
  bool lip_is_folder;
  LipKind kind;
  int status;
  // The entry of a failed run where it is not the lip file's: what is at
  // the container's name is no container to rebuild.
  std::string entry = std::string();
};

void PrintTo(const LipDataCase& c, std::ostream* os) { *os << c.name; }

class RebuildWithoutLipFile : public testing::TestWithParam<LipDataCase> {};

const std::uint64_t kOver2GiBSize = (std::uint64_t{1} << 31) + 7;

// The container as a case leaves it: its bytes (the first ones of a sparse
// one), or a folder.
void expect_kept(const fs::path& fuz, const LipDataCase& c) {
  if (c.kind == LipKind::kFolder) {
    EXPECT_TRUE(fs::is_directory(fuz));
  } else if (c.kind == LipKind::kOver2GiB) {
    EXPECT_EQ(fs::file_size(fuz), kOver2GiBSize);
    std::ifstream in(fuz, std::ios::binary);
    Bytes head(c.container.size());
    in.read(reinterpret_cast<char*>(head.data()),
            static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head, c.container);
  } else {
    EXPECT_EQ(read_file(fuz), c.container);
  }
}

// A lip file that cannot be read costs nothing where the container holds no
// lip data (or is no container at all): the container is built without one,
// the message on standard error. Where the container holds lip data it is
// left as it was, and the lip file's error is the run's failure.
// Rebuilt without its lip file, a container that holds lip data would lose
// it: refused with the lip file's entry, the container left as it was. One
// that cannot be looked into may hold some, and is refused too.
TEST_P(RebuildWithoutLipFile, NeverDropsTheLipDataOfAContainer) {
  const LipDataCase& c = GetParam();
  if (c.kind == LipKind::kUnreadable && !kHasLinksAndModes)
    GTEST_SKIP() << "permission bits are not used on Windows";
  TempDir dir;
  fs::path fuz = dir / "voice.fuz";
  if (!c.container.empty() || c.kind == LipKind::kEmpty)
    write_file(fuz, c.container);
  if (c.kind == LipKind::kFolder) fs::create_directory(fuz);
  // Sparse: it costs no disk, and is never read whole.
  if (c.kind == LipKind::kOver2GiB) fs::resize_file(fuz, kOver2GiBSize);
  if (c.lip_is_folder) fs::create_directory(dir / "voice.lip");
  write_file(dir / "new.xwm", riff_bytes(50));
  RunOptions options;
  if (c.kind == LipKind::kUnreadable) {
    // Run as an ordinary user, for whom others' bits bind: writable, and
    // its folder too, but not readable.
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(fuz, fs::perms(0602));
    options.unprivileged = true;
  }
  RunResult result =
      run_tool(dir.path(), {"-i", "voice.fuz", "new.xwm", "/l"}, options);
  std::string lip_error =
      c.lip_is_folder
          ? system_entry("unable to read file", "voice.lip", error_text(EISDIR))
          : system_entry("unable to open file for reading", "voice.lip",
                         error_text(ENOENT));
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(read_log(dir.path()),
            c.status == 0 ? "" : (c.entry.empty() ? lip_error : c.entry));
  EXPECT_EQ(result.err, c.status == 0 ? lip_error : "");
  if (c.status == 0)
    EXPECT_EQ(read_file(fuz), make_container({}, riff_bytes(50)));
  else
    expect_kept(fuz, c);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RebuildWithoutLipFile,
    testing::Values(
        LipDataCase{"lip data, no lip file",
                    make_container(lip_bytes(9), riff_bytes(40)), false,
                    LipKind::kPlain, 1},
        LipDataCase{"one byte of lip data",
                    make_container(lip_bytes(1), riff_bytes(40)), false,
                    LipKind::kPlain, 1},
        LipDataCase{"lip data, a folder at the lip file's name",
                    make_container(lip_bytes(9), riff_bytes(40)), true,
                    LipKind::kPlain, 1},
        // 65536 = 0x1'0000: nothing in bytes 8 and 9.
        LipDataCase{"64 KiB of lip data, recorded in the reserved bytes",
                    make_container(lip_bytes(65536), riff_bytes(40), 1, 1),
                    false, LipKind::kPlain, 1},
        LipDataCase{
            "a lip block that runs past the end",
            concat({bytes_of("FUZE"), {1, 0, 0, 0, 0xff, 0, 0, 0}, {1, 2}}),
            false, LipKind::kPlain, 1},
        LipDataCase{"lip data, the container 2 GiB or larger",
                    make_container(lip_bytes(9), riff_bytes(40)), false,
                    LipKind::kOver2GiB, 1},
        LipDataCase{"lip data, a container the user may not read",
                    make_container(lip_bytes(9), riff_bytes(40)), false,
                    LipKind::kUnreadable, 1},
        LipDataCase{
            "a folder at the container's name", {}, false, LipKind::kFolder, 1},
        LipDataCase{"no lip data", make_container({}, riff_bytes(40)), false,
                    LipKind::kPlain, 0},
        LipDataCase{"no lip data, the container 2 GiB or larger",
                    make_container({}, riff_bytes(40)), false,
                    LipKind::kOver2GiB, 0},
        LipDataCase{"no container", {}, false, LipKind::kPlain, 0},
        LipDataCase{"an empty file", {}, false, LipKind::kEmpty, 0},
        // The two names swapped: the user's audio is no container.
        LipDataCase{"an xwm file at the container's name",
                    bytes_of("RIFF and not a container"), false,
                    LipKind::kPlain, 1,
                    "vostrel.exe - file is not FUZE format: voice.fuz\n"},
        LipDataCase{"a damaged signature and a 3-byte lip block",
                    concat({bytes_of("FUZX"),
                            {1, 0, 0, 0, 3, 0, 0, 0},
                            lip_bytes(3),
                            riff_bytes(40)}),
                    false, LipKind::kPlain, 1,
                    "vostrel.exe - file is not FUZE format: voice.fuz\n"},
        LipDataCase{"three bytes", bytes_of("FUZ"), false, LipKind::kPlain, 1,
                    "vostrel.exe - file is not FUZE format: voice.fuz\n"},
        LipDataCase{"a signature and no whole header",
                    concat({bytes_of("FUZE"), {1, 0, 0}}), false,
                    LipKind::kPlain, 1,
                    "vostrel.exe - fuz file is damaged (its lip block runs "
                    "past its end): voice.fuz\n"}));

struct RebuildReject {
  const char* name;
  Bytes lip;  // empty with has_lip: an empty lip file
  bool has_lip;
  Bytes xwm;
  bool has_xwm;
  std::string entry;
};

TEST(RebuildContainer, FailsWithoutTouchingTheContainer) {
  Bytes xwm = riff_bytes(30);
  RebuildReject cases[] = {
      {"missing xwm",
       lip_bytes(4),
       true,
       {},
       false,
       system_entry("unable to open file for reading", "new.xwm",
                    error_text(ENOENT))},
      {"empty lip",
       {},
       true,
       xwm,
       true,
       system_entry("unable to write lip data to file", "voice.fuz",
                    error_text(0))},
      {"empty xwm",
       lip_bytes(4),
       true,
       {},
       true,
       system_entry("unable to write xwm to file", "voice.fuz", error_text(0))},
      {"lip too large", lip_bytes(65536), true, xwm, true,
       "vostrel.exe - lip file is too large for a fuz container (65535 bytes "
       "at most): voice.lip\n"},
  };
  Bytes old_container = make_container(lip_bytes(2), riff_bytes(9));
  for (bool container_exists : {true, false}) {
    for (const RebuildReject& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (container_exists ? "" : ", no container"));
      TempDir dir;
      Names files = {"errors.log"};
      if (c.has_xwm) {
        write_file(dir / "new.xwm", c.xwm);
        files.push_back("new.xwm");
      }
      if (container_exists) {
        write_file(dir / "voice.fuz", old_container);
        files.push_back("voice.fuz");
      }
      if (c.has_lip) {
        write_file(dir / "voice.lip", c.lip);
        files.push_back("voice.lip");
      }
      RunResult result =
          run_tool(dir.path(), {"-i", "voice.fuz", "new.xwm", "/l"});
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(read_log(dir.path()), c.entry);
      EXPECT_EQ(list_dir(dir.path()), files);
      if (container_exists) {
        EXPECT_EQ(read_file(dir / "voice.fuz"), old_container);
      }
    }
  }
}

// A container whose folder is missing, or is a file, cannot be there: its
// entry names the container, and the lip file that could not be read either
// is told on standard error.  Windows answers "path not found" for both.
TEST(RebuildContainer, ReportsAFolderThatCannotHoldItAsTheContainer) {
  struct Case {
    const char* folder;
    int error;
  } cases[] = {{"none", ENOENT},
#ifdef _WIN32
               {"plain", ENOENT}};
#else
               {"plain", ENOTDIR}};
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    TempDir dir;
    write_file(dir / "new.xwm", riff_bytes(30));
    write_file(dir / "plain", bytes_of("a file, no folder"));
    std::string fuz = std::string(c.folder) + "/voice.fuz";
    RunResult result = run_tool(dir.path(), {"-i", fuz, "new.xwm", "/l"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_log(dir.path()),
              system_entry("unable to create file", fuz, error_text(c.error)));
    EXPECT_EQ(result.err, system_entry("unable to open file for reading",
                                       std::string(c.folder) + "/voice.lip",
                                       error_text(c.error)));
  }
}

}  // namespace
