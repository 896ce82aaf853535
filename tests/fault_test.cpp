// Faults from outside the process: full disks, odd and damaged inputs, files
// too large to hold, and many runs at once. Every run must end with status 1
// and one entry, or with exactly the right output; a container must never be
// lost or half written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;
using Args = std::vector<std::string>;

#ifndef _WIN32
// errors.log as a pipe that the test reads: a file-size limit cuts every file
// the tool writes, but not what goes into a pipe, so the whole entry shows.
// The read end is open before the tool starts, so that the tool's open
// neither waits for a reader nor fails for want of one.
class LogPipe {
 public:
  explicit LogPipe(const fs::path& dir) {
    if (mkfifo((dir / "errors.log").c_str(), 0666) == 0)
      fd_ = open((dir / "errors.log").c_str(), O_RDONLY | O_NONBLOCK);
  }
  ~LogPipe() {
    if (fd_ >= 0) close(fd_);
  }
  LogPipe(const LogPipe&) = delete;
  LogPipe& operator=(const LogPipe&) = delete;
  bool ready() const { return fd_ >= 0; }
  // Everything written to the pipe; called once the tool has ended.
  std::string text() {
    std::string all;
    char buffer[4096];
    for (ssize_t got; (got = read(fd_, buffer, sizeof buffer)) > 0;)
      all.append(buffer, static_cast<std::size_t>(got));
    return all;
  }

 private:
  int fd_ = -1;
};
#endif

struct FullDiskCase {
  const char* name;
  Args args;
  std::uint64_t limit;
  std::string entry;
};

void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }

class FullDiskWrite : public testing::TestWithParam<FullDiskCase> {};

// Lip block of 300 bytes, audio of 2000, new audio of 3000: every limit of
// the cases below falls inside one block of what is being written.
TEST_P(FullDiskWrite, AShortWriteFailsAndNeverCostsTheContainer) {
  SKIP_WITHOUT_FILE_SIZE_LIMITS();
#ifndef _WIN32
  const FullDiskCase& c = GetParam();
  Bytes lip = lip_bytes(300);
  Bytes container = make_container(lip, riff_bytes(2000));
  TempDir dir;
  write_file(dir / "voice.fuz", container);
  write_file(dir / "new.xwm", riff_bytes(3000, 4));
  write_file(dir / "voice.lip", lip);
  // An earlier output, larger than the new one: what the run leaves is the
  // new bytes as far as they got, none of the earlier ones.
  if (c.args[0] == "-e") write_file(dir / "voice.xwm", lip_bytes(5000));
  LogPipe log(dir.path());
  ASSERT_TRUE(log.ready());
  RunOptions options;
  options.file_size_limit = c.limit;
  RunResult result = run_tool(dir.path(), c.args, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(log.text(), c.entry);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(dir / "voice.fuz"), container);
  Names files = {"errors.log", "new.xwm", "voice.fuz", "voice.lip"};
  if (c.args[0] == "-e") {
    // Extraction writes in place: the cut output stays.
    files.push_back("voice.xwm");
    EXPECT_EQ(read_file(dir / "voice.xwm"),
              slice(container, 12 + lip.size(), 12 + lip.size() + c.limit));
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(list_dir(dir.path()), files);
#endif
}

FullDiskCase full_disk(const char* name, Args args, std::uint64_t limit,
                       const char* what, const char* file) {
  return {name, std::move(args), limit,
          system_entry(what, file, error_text(EFBIG))};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullDiskWrite,
    testing::Values(
        full_disk("extract, inside the audio", {"-e", "voice.fuz", "/l"}, 1000,
                  "unable to write to file", "voice.xwm"),
        full_disk("replace, inside the header", {"-i", "voice.fuz", "new.xwm"},
                  6, "unable to write to file", "voice.fuz"),
        full_disk("replace, inside the lip block",
                  {"-i", "voice.fuz", "new.xwm"}, 150,
                  "unable to write to file", "voice.fuz"),
        full_disk("replace, inside the audio", {"-i", "voice.fuz", "new.xwm"},
                  2500, "unable to write to file", "voice.fuz"),
        full_disk("rebuild, inside the header",
                  {"-i", "voice.fuz", "new.xwm", "/l"}, 6,
                  "unable to write fuz header to file", "voice.fuz"),
        full_disk("rebuild, inside the lip block",
                  {"-i", "voice.fuz", "new.xwm", "/l"}, 150,
                  "unable to write lip data to file", "voice.fuz"),
        full_disk("rebuild, inside the audio",
                  {"-i", "voice.fuz", "new.xwm", "/l"}, 2500,
                  "unable to write xwm to file", "voice.fuz")));

TEST(FullDisk, ExtractionStopsAtTheLipFileWhenTheAudioFits) {
  SKIP_WITHOUT_FILE_SIZE_LIMITS();
  TempDir dir;
  Bytes xwm = riff_bytes(500);
  write_file(dir / "voice.fuz", make_container(lip_bytes(3000), xwm));
  RunOptions options;
  options.file_size_limit = 1000;
  RunResult result = run_tool(dir.path(), {"-e", "voice.fuz", "/l"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_log(dir.path()), system_entry("unable to write to file",
                                               "voice.lip", error_text(EFBIG)));
  EXPECT_EQ(read_file(dir / "voice.xwm"), xwm);
}

struct OddInputCase {
  const char* name;
  Args args;
  const char* directory;  // made a directory instead of a file
  int status;
  std::string entry;
  std::string err;
};

void PrintTo(const OddInputCase& c, std::ostream* os) { *os << c.name; }

class OddInput : public testing::TestWithParam<OddInputCase> {};

TEST_P(OddInput, DirectoriesAndMissingFoldersAreReportedByName) {
  const OddInputCase& c = GetParam();
  Bytes container = make_container(lip_bytes(3), riff_bytes(20));
  TempDir dir;
  write_file(dir / "voice.fuz", container);
  write_file(dir / "new.xwm", riff_bytes(30));
  if (c.directory) fs::create_directory(dir / c.directory);
  RunResult result = run_tool(dir.path(), c.args);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(read_log(dir.path()), c.entry);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(read_file(dir / "voice.fuz"), container);
  if (c.status == 0) {
    Bytes header = {'F', 'U', 'Z', 'E', 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(read_file(dir / "other.fuz"), concat({header, riff_bytes(30)}));
  }
}

const std::string kIsDirectory = error_text(EISDIR);
const std::string kMissing = error_text(ENOENT);

INSTANTIATE_TEST_SUITE_P(
    Cases, OddInput,
    testing::Values(
        // -e on a folder extracts the tree under it: tests/tree_test.cpp.
        OddInputCase{
            "container to replace is a directory",
            {"-i", "dir.fuz", "new.xwm"},
            "dir.fuz",
            1,
            system_entry("unable to read file", "dir.fuz", kIsDirectory),
            ""},
        OddInputCase{
            "xwm is a directory",
            {"-i", "voice.fuz", "dir.xwm"},
            "dir.xwm",
            1,
            system_entry("unable to read file", "dir.xwm", kIsDirectory),
            ""},
        OddInputCase{
            "xwm to rebuild from is a directory",
            {"-i", "voice.fuz", "dir.xwm", "/l"},
            "dir.xwm",
            1,
            system_entry("unable to read file", "dir.xwm", kIsDirectory),
            ""},
        OddInputCase{"container in a missing folder",
                     {"-e", "none/voice.fuz"},
                     nullptr,
                     1,
                     system_entry("unable to open file for reading",
                                  "none/voice.fuz", kMissing),
                     ""},
        OddInputCase{"xwm in a missing folder",
                     {"-i", "voice.fuz", "none/new.xwm"},
                     nullptr,
                     1,
                     system_entry("unable to open file for reading",
                                  "none/new.xwm", kMissing),
                     ""},
        // A lip file that cannot be read only leaves the lip block out.
        OddInputCase{
            "lip is a directory",
            {"-i", "other.fuz", "new.xwm", "/l"},
            "other.lip",
            0,
            "",
            system_entry("unable to read file", "other.lip", kIsDirectory)}));

// Every cut of a container, from nothing to whole: each run either fails
// with the one entry that fits the cut or gives exactly the right output.
TEST(OddInputs, EveryCutOfAContainer) {
  const std::size_t kLip = 10;
  Bytes lip = lip_bytes(kLip);
  Bytes whole = make_container(lip, riff_bytes(12));
  Bytes new_xwm = riff_bytes(16, 2);
  const std::string not_fuz =
      "vostrel.exe - file is not FUZE format: voice.fuz\n";
  const std::string damaged =
      "vostrel.exe - fuz file is damaged (its lip block runs past its end): "
      "voice.fuz\n";
  for (std::size_t size = 0; size <= whole.size(); ++size) {
    SCOPED_TRACE("cut at " + std::to_string(size));
    Bytes cut = slice(whole, 0, size);
    std::string bad_entry = size < 4           ? not_fuz
                            : size < 12 + kLip ? damaged
                                               : "";

    TempDir dir;
    write_file(dir / "voice.fuz", cut);
    RunResult extracted = run_tool(dir.path(), {"-e", "voice.fuz", "/l"});
    if (!bad_entry.empty()) {
      EXPECT_EQ(extracted.status, 1);
      EXPECT_EQ(read_log(dir.path()), bad_entry);
      EXPECT_EQ(list_dir(dir.path()), (Names{"errors.log", "voice.fuz"}));
    } else if (size == 12 + kLip) {
      EXPECT_EQ(extracted.status, 1);
      EXPECT_EQ(read_log(dir.path()), system_entry("unable to write to file",
                                                   "voice.xwm", error_text(0)));
    } else {
      EXPECT_EQ(extracted.status, 0);
      EXPECT_EQ(read_log(dir.path()), "");
      EXPECT_EQ(read_file(dir / "voice.xwm"), slice(cut, 12 + kLip, size));
      EXPECT_EQ(read_file(dir / "voice.lip"), lip);
    }

    TempDir replace_dir;
    write_file(replace_dir / "voice.fuz", cut);
    write_file(replace_dir / "new.xwm", new_xwm);
    RunResult replaced =
        run_tool(replace_dir.path(), {"-i", "voice.fuz", "new.xwm"});
    if (!bad_entry.empty()) {
      EXPECT_EQ(replaced.status, 1);
      EXPECT_EQ(read_log(replace_dir.path()), bad_entry);
      EXPECT_EQ(read_file(replace_dir / "voice.fuz"), cut);
    } else {
      EXPECT_EQ(replaced.status, 0);
      EXPECT_EQ(read_file(replace_dir / "voice.fuz"),
                concat({slice(whole, 0, 12 + kLip), new_xwm}));
    }
    EXPECT_EQ(list_dir(replace_dir.path()),
              (Names{"errors.log", "new.xwm", "voice.fuz"}));
  }
}

// The last step of an insertion, moving the complete new container over the
// old one, can fail too (here the system is made to refuse the rename, as
// it refuses one across file systems): the run fails with its entry, the
// container stays as it was and the temporary file goes.
TEST(FailedReplacement, LeavesTheContainerAndNoTemporaryFile) {
  SKIP_WITHOUT_STRACE();
  Bytes container = make_container(lip_bytes(5), riff_bytes(40));
  for (bool rebuild : {false, true}) {
    SCOPED_TRACE(rebuild ? "-i /l" : "-i");
    TempDir dir;
    write_file(dir / "voice.fuz", container);
    write_file(dir / "voice.lip", lip_bytes(5));
    write_file(dir / "new.xwm", riff_bytes(30));
    Args args = {"-i", "voice.fuz", "new.xwm"};
    if (rebuild) args.push_back("/l");
    RunOptions options;
    options.wrapper =
        strace_injecting("inject=rename,renameat,renameat2:error=EXDEV");
    RunResult result = run_tool(dir.path(), args, options);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(
        read_log(dir.path()),
        system_entry("unable to replace file", "voice.fuz", error_text(EXDEV)));
    EXPECT_EQ(read_file(dir / "voice.fuz"), container);
    EXPECT_EQ(list_dir(dir.path()),
              (Names{"errors.log", "new.xwm", "voice.fuz", "voice.lip"}));
  }
}

// A new container is moved into place by a call that refuses to replace a
// file. A system that does not know that call (an old kernel, a sandbox
// that answers EPERM for calls it does not know) or a file system that
// cannot honour it still gets its container.
TEST(FailedReplacement, ANewContainerIsMadeWhereTheSystemCannotRefuseAName) {
  SKIP_WITHOUT_STRACE();
  for (const char* error : {"EPERM", "ENOSYS", "EINVAL"}) {
    SCOPED_TRACE(error);
    TempDir dir;
    write_file(dir / "voice.lip", lip_bytes(5));
    write_file(dir / "new.xwm", riff_bytes(30));
    RunOptions options;
    options.wrapper =
        strace_injecting(std::string("inject=renameat2:error=") + error);
    RunResult result =
        run_tool(dir.path(), {"-i", "voice.fuz", "new.xwm", "/l"}, options);
    EXPECT_EQ(result.status, 0) << read_log(dir.path());
    EXPECT_EQ(read_file(dir / "voice.fuz"),
              make_container(lip_bytes(5), riff_bytes(30)));
    EXPECT_EQ(list_dir(dir.path()),
              (Names{"errors.log", "new.xwm", "voice.fuz", "voice.lip"}));
  }
}

// An extraction cuts an earlier output to the new length and writes over
// it. It never leaves new bytes followed by earlier ones, a file that looks
// whole: a signal in mid-copy leaves the output empty, and a cut that fails
// leaves the earlier file as it was.
TEST(Extraction, AnOutputWrittenOverNeverMixesNewBytesWithEarlierOnes) {
  SKIP_WITHOUT_STRACE();
  struct Case {
    const char* name;
    const char* inject;
    int signal;  // the signal that must end the run, or 0: status 1
    std::string entry;
    bool earlier_kept;  // else the output is left empty
  } cases[] = {
      // The lip block of 3 bytes puts the audio off any page boundary: it
      // is copied with read and write, and the first write is the audio's.
      {"a signal in mid-copy", "inject=write:signal=SIGTERM:when=1", SIGTERM,
       "", false},
      {"the cut fails", "inject=ftruncate:error=EIO", 0,
       system_entry("unable to open file for writing", "voice.xwm",
                    error_text(EIO)),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "voice.fuz",
               make_container(lip_bytes(3), riff_bytes(2000)));
    write_file(dir / "voice.xwm", lip_bytes(5000));
    RunOptions options;
    options.wrapper = strace_injecting(c.inject);
    RunResult result = run_tool(dir.path(), {"-e", "voice.fuz"}, options);
    if (c.signal != 0)
      EXPECT_TRUE(result.signal == c.signal || result.status == 128 + c.signal)
          << result.status << " " << result.signal << " " << result.err;
    else
      EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(read_log(dir.path()), c.entry);
    EXPECT_EQ(read_file(dir / "voice.xwm"),
              c.earlier_kept ? lip_bytes(5000) : Bytes{});
  }
}

// A signal handled while the tool waits in a call (a terminal resized, a
// job control signal) ends that call with EINTR: the call is made again,
// and the run ends as it would have without the signal.
TEST(Interrupted, ACallEndedByASignalIsMadeAgain) {
  SKIP_WITHOUT_STRACE();
  const Bytes xwm = riff_bytes(2000);
  const Bytes old_container = make_container(lip_bytes(3), xwm);
  const Bytes new_xwm = riff_bytes(50, 1);
  const Bytes replaced = make_container(lip_bytes(3), new_xwm);
  const Args extract = {"-e", "voice.fuz"};
  const Args insert = {"-i", "voice.fuz", "new.xwm"};
  struct Case {
    Args command;
    // The first such call, on the file `only` names where one is given, is
    // ended by a signal.
    const char* inject;
    const char* only;
    bool earlier_output;  // a longer voice.xwm there: -e cuts it
    const char* result;   // the file the run makes
    Bytes bytes;          // and what it holds
    std::string log = "";
    int status = 0;
  } cases[] = {
      {extract, "openat", "voice.fuz", false, "voice.xwm", xwm},
      {extract, "pread64", "voice.fuz", false, "voice.xwm", xwm},
      {extract, "write", nullptr, false, "voice.xwm", xwm},
      {extract, "ftruncate", nullptr, true, "voice.xwm", xwm},
      {insert, "openat", "new.xwm", false, "voice.fuz", replaced},
      // The new container's flush, then its folder's.
      {insert, "fsync:when=1", nullptr, false, "voice.fuz", replaced},
      {insert, "fsync:when=2", nullptr, false, "voice.fuz", replaced},
      {insert, "renameat2", nullptr, false, "voice.fuz", replaced},
      // No container yet: the new one moves to a name nothing holds.
      {{"-i", "new.fuz", "new.xwm", "/l"},
       "renameat2",
       nullptr,
       false,
       "new.fuz",
       make_container(lip_bytes(4), new_xwm)},
      // The entry of a run that fails is written whole all the same.
      {{"-e", "missing.fuz"},
       "write",
       "errors.log",
       false,
       "voice.fuz",
       old_container,
       system_entry("unable to open file for reading", "missing.fuz",
                    error_text(ENOENT)),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[0] + " " + c.command[1] + ", " + c.inject +
                 (c.only ? std::string(" on ") + c.only : ""));
    TempDir dir;
    write_file(dir / "voice.fuz", old_container);
    write_file(dir / "new.xwm", new_xwm);
    write_file(dir / "new.lip", lip_bytes(4));
    write_file(dir / "errors.log", {});
    if (c.earlier_output) write_file(dir / "voice.xwm", lip_bytes(5000));
    std::string inject = std::string("inject=") + c.inject + ":error=EINTR";
    if (inject.find(":when=") == std::string::npos) inject += ":when=1";
    RunOptions options;
    options.wrapper = strace_injecting(inject);
    if (c.only) options.wrapper.insert(options.wrapper.end(), {"-P", c.only});
    RunResult result = run_tool(dir.path(), c.command, options);
    EXPECT_EQ(result.status, c.status) << result.err;
    // strace's own note of the path -P resolved to is no word of the tool's.
    std::string err = result.err;
    if (err.rfind("strace: Requested path", 0) == 0)
      err.erase(0, err.find('\n') + 1);
    EXPECT_EQ(err, "");
    EXPECT_EQ(read_log(dir.path()), c.log);
    if (!fs::exists(dir / c.result)) {
      ADD_FAILURE() << c.result << " was not made";
      continue;
    }
    EXPECT_EQ(read_file(dir / c.result), c.bytes);
  }
}

// No file is held in memory whole: with an eighth of the address space
// that the files are large, every command still runs. The container is
// sparse, so it costs no disk until written; its lip block is the large
// part, so that -e /l writes it and -i keeps it. The limit is a little
// above what the tool maps to start at all (libraries, stack, its copy
// buffer): the file could not fit beside them.
TEST(Memory, NoFileIsHeldWhole) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows sets no address-space limit on a process";
#else
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves far more address space "
                  "than the limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the address sanitizer reserves far more address space "
                  "than the limit";
#endif
#endif
  if (running_under_wrapper())
    GTEST_SKIP() << "a wrapper such as valgrind needs more address space than "
                    "the limit";
  const std::uint64_t kLimit = std::uint64_t{8} << 20;
  const std::uint64_t kLip = 8 * kLimit;
  Bytes xwm = riff_bytes(100);
  TempDir dir;
  Bytes header = make_container({}, {});
  header[8] = static_cast<unsigned char>(kLip);
  header[9] = static_cast<unsigned char>(kLip >> 8);
  header[10] = static_cast<unsigned char>(kLip >> 16);
  header[11] = static_cast<unsigned char>(kLip >> 24);
  write_file(dir / "voice.fuz", header);
  fs::resize_file(dir / "voice.fuz", 12 + kLip);
  {
    std::ofstream tail(dir / "voice.fuz", std::ios::binary | std::ios::app);
    tail.write(reinterpret_cast<const char*>(xwm.data()),
               static_cast<std::streamsize>(xwm.size()));
  }
  write_file(dir / "new.xwm", riff_bytes(200, 1));
  RunOptions options;
  options.address_space_limit = kLimit;
  for (const Args& args :
       {Args{"-e", "voice.fuz", "/l"}, Args{"-i", "voice.fuz", "new.xwm"}}) {
    SCOPED_TRACE(args[0]);
    RunResult result = run_tool(dir.path(), args, options);
    EXPECT_EQ(result.status, 0) << read_log(dir.path());
    EXPECT_EQ(read_log(dir.path()), "");
  }
  EXPECT_EQ(read_file(dir / "voice.xwm"), xwm);
  EXPECT_EQ(fs::file_size(dir / "voice.lip"), kLip);
  EXPECT_EQ(fs::file_size(dir / "voice.fuz"), 12 + kLip + 200);
  std::ifstream replaced(dir / "voice.fuz", std::ios::binary);
  replaced.seekg(static_cast<std::streamoff>(12 + kLip));
  Bytes audio(200);
  replaced.read(reinterpret_cast<char*>(audio.data()), 200);
  EXPECT_EQ(audio, riff_bytes(200, 1));
#endif
}

TEST(SizeLimit, FilesOf2GiBAndMoreAreRefusedUnread) {
  const std::uint64_t kTwoGiB = std::uint64_t{1} << 31;
  const std::uint64_t kOver4GiB = (std::uint64_t{4} << 30) + 20;
  for (std::uint64_t size : {kTwoGiB, kOver4GiB}) {
    SCOPED_TRACE(size);
    TempDir dir;
    // Sparse: the files cost no disk, and reading one would cost its size
    // in memory.
    for (const char* name : {"big.fuz", "big.xwm", "voice.lip"}) {
      write_file(dir / name, make_container({}, riff_bytes(8)));
      fs::resize_file(dir / name, size);
    }
    write_file(dir / "voice.fuz", make_container({}, riff_bytes(8)));
    struct Case {
      Args args;
      std::string path;
    } cases[] = {
        {{"-e", "big.fuz"}, "big.fuz"},
        {{"-i", "big.fuz", "voice.fuz"}, "big.fuz"},
        {{"-i", "voice.fuz", "big.xwm"}, "big.xwm"},
        {{"-i", "voice.fuz", "big.xwm", "/l"}, "big.xwm"},
    };
    for (const Case& c : cases) {
      fs::remove(dir / "errors.log");
      RunResult result = run_tool(dir.path(), c.args);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(
          read_log(dir.path()),
          "vostrel.exe - file is too large (2 GiB or more): " + c.path + "\n");
    }
    // A lip file that large is refused as a lip file, before it is read.
    fs::remove(dir / "errors.log");
    write_file(dir / "new.xwm", riff_bytes(8));
    RunResult result =
        run_tool(dir.path(), {"-i", "voice.fuz", "new.xwm", "/l"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_log(dir.path()),
              "vostrel.exe - lip file is too large for a fuz container (65535 "
              "bytes at most): voice.lip\n");
    EXPECT_EQ(read_file(dir / "voice.fuz"), make_container({}, riff_bytes(8)));
    EXPECT_EQ(list_dir(dir.path()),
              (Names{"big.fuz", "big.xwm", "errors.log", "new.xwm", "voice.fuz",
                     "voice.lip"}));
  }
}

TEST(Concurrency, EntriesOfSimultaneousRunsStayWhole) {
  if (running_under_wrapper()) GTEST_SKIP() << "1200 runs under a wrapper";
  TempDir dir;
  // An entry larger than a stdio buffer (4 KiB), within the path length
  // every platform takes.
  std::string path;
  while (path.size() < 4010) path += "missing-folder/";
  path += "voice.fuz";
  const int kWorkers = 8;
  const int kRuns = 150;
  std::vector<int> statuses = run_in_parallel(
      dir.path(), std::vector<Args>(kWorkers, Args{"-e", path}), kRuns);
  std::vector<int> odd;
  for (int status : statuses)
    if (status != 1) odd.push_back(status);
  EXPECT_EQ(odd, std::vector<int>()) << "runs that did not end with 1";
  std::string entry =
      system_entry("unable to open file for reading", path, error_text(ENOENT));
  ASSERT_GT(entry.size(), 4096u);
  std::string log = read_log(dir.path());
  ASSERT_EQ(log.size(), entry.size() * kWorkers * kRuns);
  for (std::size_t at = 0; at < log.size(); at += entry.size())
    ASSERT_EQ(log.compare(at, entry.size(), entry), 0) << "entry at " << at;
}

// How often `start` begins an entry of the log.
std::size_t count_entries(const std::string& log, const std::string& start) {
  std::size_t count = 0;
  for (std::size_t at = log.find(start); at != std::string::npos;
       at = log.find(start, at + 1))
    ++count;
  return count;
}

TEST(Concurrency, SimultaneousReplacementsLeaveOneWholeResult) {
  if (running_under_wrapper()) GTEST_SKIP() << "many runs under a wrapper";
  TempDir dir;
  Bytes old_container = make_container(lip_bytes(40), riff_bytes(5000));
  write_file(dir / "voice.fuz", old_container);
  const int kWorkers = 8;
  std::vector<Args> worker_args;
  std::vector<Bytes> results = {old_container};
  for (int i = 0; i < kWorkers; ++i) {
    std::string name = "new" + std::to_string(i) + ".xwm";
    Bytes xwm = riff_bytes(20000 + 1000 * i, static_cast<unsigned char>(i));
    write_file(dir / name, xwm);
    worker_args.push_back({"-i", "voice.fuz", name});
    results.push_back(concat({slice(old_container, 0, 52), xwm}));
  }
  const int kRuns = 25;
  std::vector<int> statuses = run_in_parallel(dir.path(), worker_args, kRuns);
  std::size_t failed = std::count(statuses.begin(), statuses.end(), 1);
  EXPECT_EQ(failed + std::count(statuses.begin(), statuses.end(), 0),
            statuses.size())
      << testing::PrintToString(statuses);
  // Replacing works while others replace too. Not every worker need win:
  // how often a run loses to the others depends on how many of them truly
  // run at once (on a machine with many cores under Wine, one worker lost
  // all of its 25 runs), so only a run that never replaces is a fault.
  EXPECT_GT(std::count(statuses.begin(), statuses.end(), 0), 0)
      << testing::PrintToString(statuses);
  std::string log = read_log(dir.path());
#ifdef _WIN32
  // A file that another process holds open cannot be replaced, and one
  // replaced by another run after it was read is not replaced again: such a
  // run fails with one of those entries, and the container stays whole.
  EXPECT_EQ(count_entries(log,
                          "vostrel.exe - unable to replace file: "
                          "voice.fuz\nerror: ") +
                count_entries(log,
                              "vostrel.exe - file changed while it was "
                              "being read: voice.fuz\n"),
            failed)
      << log;
#else
  // A run whose container another run replaced after it was read refuses
  // to put its own over the newcomer: that one entry, and nothing else.
  EXPECT_EQ(count_entries(log,
                          "vostrel.exe - file changed while it was "
                          "being read: voice.fuz\n"),
            failed)
      << log;
#endif
  EXPECT_EQ(count_entries(log, "vostrel.exe - "), failed) << log;
  Bytes final_container = read_file(dir / "voice.fuz");
  EXPECT_NE(std::find(results.begin(), results.end(), final_container),
            results.end());
  EXPECT_EQ(list_dir(dir.path()).size(), 2u + kWorkers);  // no temporary file
}

// Folder runs replacing one tree at once free file numbers that the file
// system soon gives to their new containers: a container another run made
// since, under a number this run's own new container had, is no file of
// this run's. Only a container another run replaced after it was read
// fails, and each ends whole.
TEST(Concurrency, SimultaneousFolderRunsTakeNoOtherRunsFileForTheirOwn) {
  if (running_under_wrapper()) GTEST_SKIP() << "many runs under a wrapper";
#ifdef _WIN32
  GTEST_SKIP() << "on Windows a file of the run is told by its volume and "
                  "file index alone, which Wine takes from the host's inode "
                  "numbers, given again at once";
#endif
  TempDir dir;
  // More than one batch of 64: a run's later batches meet what other runs
  // made since its earlier ones were moved into place.
  const int kContainers = 200;
  const int kWorkers = 4;
  const int kRounds = 20;
  std::vector<Bytes> results(kContainers);
  for (int i = 0; i < kContainers; ++i) {
    std::string name = "t/" + std::to_string(i);
    Bytes lip = lip_bytes(8);
    Bytes xwm = riff_bytes(200 + i, static_cast<unsigned char>(i));
    fs::create_directories(dir / "t");
    write_file(dir / (name + ".fuz"), make_container(lip, riff_bytes(100)));
    write_file(dir / (name + ".xwm"), xwm);
    results[i] = make_container(lip, xwm);
  }
  std::vector<int> statuses = run_in_parallel(
      dir.path(), std::vector<Args>(kWorkers, Args{"-i", "t", "t"}), kRounds);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 0) +
                std::count(statuses.begin(), statuses.end(), 1),
            static_cast<std::ptrdiff_t>(statuses.size()))
      << testing::PrintToString(statuses);
  std::string log = read_log(dir.path());
  EXPECT_EQ(count_entries(log,
                          "vostrel.exe - output file was already "
                          "written by this run"),
            0u)
      << log;
  EXPECT_EQ(count_entries(log, "vostrel.exe - "),
            count_entries(log,
                          "vostrel.exe - file changed while it was "
                          "being read: t/"))
      << log;
  for (int i = 0; i < kContainers; ++i)
    EXPECT_EQ(read_file(dir / "t" / (std::to_string(i) + ".fuz")), results[i])
        << i;
  EXPECT_EQ(list_dir(dir / "t").size(), 2u * kContainers);
}

}  // namespace
