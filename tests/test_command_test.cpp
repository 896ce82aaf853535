// -t: the command checked on every container, nothing written, seen from
// outside the binary.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

#ifdef _WIN32
const char kSep[] = "\\";
#else
const char kSep[] = "/";
#endif

// A RIFF file of `size` bytes whose header gives that size.
Bytes riff_file(std::size_t size, unsigned char seed = 0) {
  Bytes bytes = riff_bytes(size, seed);
  auto rest = static_cast<std::uint32_t>(size - 8);
  for (int i = 0; i < 4; ++i)
    bytes[4 + i] = static_cast<unsigned char>(rest >> (8 * i));
  return bytes;
}

void put(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
}

// Every name under a folder with what it is, its bytes and its
// modification time: a run that writes nothing leaves all of it as it was.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> all;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    std::string& what = all[fs::relative(e.path(), root).generic_string()];
    if (e.is_symlink()) {
      what = "link to " + fs::read_symlink(e.path()).string();
      continue;
    }
#ifndef _WIN32
    struct stat st {};
    if (lstat(e.path().c_str(), &st) == 0)
      what = std::to_string(st.st_mtim.tv_sec) + "." +
             std::to_string(st.st_mtim.tv_nsec) + " ";
#endif
    if (e.is_regular_file()) {
      Bytes bytes = read_file(e.path());
      what += "file " + std::string(bytes.begin(), bytes.end());
    } else {
      what += e.is_directory() ? "folder" : "special file";
    }
  }
  return all;
}

const Bytes kSoundAudio = riff_file(100);

struct DamageCase {
  const char* name;
  Bytes container;
  std::string entry;  // after "vostrel.exe - ", before ": name"; empty: sound
};

// Each kind of damage an extraction refuses, audio cut short, and what is
// no damage.
const DamageCase kDamage[] = {
    {"sound", make_container(lip_bytes(5), kSoundAudio), ""},
    {"sound, no lip block", make_container({}, kSoundAudio), ""},
    {"bytes after the audio's RIFF data",
     make_container(lip_bytes(5), concat({kSoundAudio, bytes_of("tail")})), ""},
    {"no FUZE signature", bytes_of("RIFF and no container"),
     "file is not FUZE format"},
    {"an empty file", {}, "file is not FUZE format"},
    {"a header cut short", concat({bytes_of("FUZE"), {1, 0, 0}}),
     "fuz file is damaged (its lip block runs past its end)"},
    {"a lip block past the end",
     concat({bytes_of("FUZE"), {1, 0, 0, 0, 0xff, 0, 0, 0}, lip_bytes(9)}),
     "fuz file is damaged (its lip block runs past its end)"},
    {"no audio", make_container(lip_bytes(5), {}),
     "fuz file is damaged (it holds no audio)"},
    {"audio that is no RIFF file", make_container(lip_bytes(5), lip_bytes(40)),
     "fuz file is damaged (its audio is not xwm format)"},
    {"audio cut short", make_container(lip_bytes(5), slice(kSoundAudio, 0, 60)),
     "fuz file is damaged (its audio is cut short: 60 of 100 bytes)"},
    {"a RIFF header cut short",
     make_container(lip_bytes(5), slice(kSoundAudio, 0, 6)),
     "fuz file is damaged (its audio is cut short: 6 of 8 bytes)"},
};

std::string damage_entry(const DamageCase& c, const std::string& shown) {
  return c.entry.empty() ? "" : entry(c.entry + ": " + shown);
}

TEST(TestCommand, TellsEachDamagedContainerOfOneOrOfATree) {
  // One at a time, with and without /l.
  for (const DamageCase& c : kDamage) {
    for (bool lip : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (lip ? ", /l" : ""));
      TempDir dir;
      write_file(dir / "v.fuz", c.container);
      Args args = {"-t", "v.fuz"};
      if (lip) args.push_back("/l");
      RunResult result = run_tool(dir.path(), args);
      EXPECT_EQ(result.status, c.entry.empty() ? 0 : 1);
      EXPECT_EQ(result.out + result.err, "");
      EXPECT_EQ(read_log(dir.path()), damage_entry(c, "v.fuz"));
      EXPECT_EQ(list_dir(dir.path()), (Args{"errors.log", "v.fuz"}));
      EXPECT_EQ(read_file(dir / "v.fuz"), c.container);
    }
  }
  // All of them in one tree, in a folder and its sub-folder.
  TempDir dir;
  std::string log;
  std::size_t damaged = 0;
  for (std::size_t i = 0; i < std::size(kDamage); ++i) {
    std::string relative = (i % 2 ? "sub/c" : "c") + std::to_string(i) + ".fuz";
    put(dir / "t" / relative, kDamage[i].container);
  }
  // Walk order: the sorted relative paths.
  std::map<std::string, std::size_t> order;
  for (std::size_t i = 0; i < std::size(kDamage); ++i)
    order[(i % 2 ? "sub/c" : "c") + std::to_string(i) + ".fuz"] = i;
  for (const auto& [relative, i] : order) {
    std::string shown = "t";
    for (char c : "/" + relative) shown += c == '/' ? kSep : std::string(1, c);
    log += damage_entry(kDamage[i], shown);
    if (!kDamage[i].entry.empty()) ++damaged;
  }
  auto before = snapshot(dir / "t");
  RunResult result = run_tool(dir.path(), {"-t", "t"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, std::to_string(std::size(kDamage)) +
                            " containers tested, " + std::to_string(damaged) +
                            " damaged (see errors.log)\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_log(dir.path()), log);
  EXPECT_EQ(snapshot(dir / "t"), before);
}

// A tree of containers and a tree of new audio with something wrong here
// and there: -t finds what -i then fails on, entry for entry, and writes
// nothing doing so.
TEST(TestCommand, FindsWhatTheInsertionItTestsFailsOn) {
  auto lay_out = [](const fs::path& d) {
    put(d / "t" / "good.fuz", make_container(lip_bytes(4), riff_file(40)));
    put(d / "x" / "good.xwm", riff_file(50, 1));
    put(d / "t" / "Caps.FUZ", make_container({}, riff_file(40)));
    put(d / "x" / "Caps.xwm", riff_file(52, 2));
    put(d / "t" / "noaudio.fuz", make_container({}, riff_file(40)));
    put(d / "x" / "noaudio.xwm", lip_bytes(30));
    put(d / "t" / "notfuz.fuz", bytes_of("no container at all"));
    put(d / "x" / "notfuz.xwm", riff_file(50, 3));
    put(d / "t" / "sub" / "damaged.fuz",
        concat({bytes_of("FUZE"), {1, 0, 0, 0, 0x40, 0, 0, 0}, lip_bytes(3)}));
    put(d / "x" / "sub" / "damaged.xwm", riff_file(50, 4));
    put(d / "x" / "sub" / "new.xwm", riff_file(50, 5));
    put(d / "x" / "nofolder" / "n.xwm", riff_file(50, 6));
    put(d / "x" / "empty.xwm", {});
    put(d / "t" / "empty.fuz", make_container({}, riff_file(30)));
    put(d / "t" / "withlip.fuz", make_container(lip_bytes(6), riff_file(30)));
    put(d / "x" / "withlip.xwm", riff_file(44, 7));
    put(d / "t" / "emptylip.fuz", make_container({}, riff_file(30)));
    put(d / "t" / "emptylip.lip", {});
    put(d / "x" / "emptylip.xwm", riff_file(44, 8));
  };
  for (const char* option : {"", "/l"}) {
    SCOPED_TRACE(*option ? option : "without /l");
    TempDir tested, inserted;
    lay_out(tested.path());
    lay_out(inserted.path());
    Args args = {"-t", "t", "x"};
    if (*option) args.push_back(option);
    auto before = snapshot(tested.path());
    RunResult test = run_tool(tested.path(), args);
    args[0] = "-i";
    RunResult insert = run_tool(inserted.path(), args);
    EXPECT_NE(read_log(inserted.path()), "");
    EXPECT_EQ(read_log(tested.path()), read_log(inserted.path()));
    EXPECT_EQ(test.err, insert.err);
    EXPECT_EQ(test.status, insert.status);
    // "N containers done, M failed" as "N+M containers tested, M damaged".
    std::size_t done = 0, failed = 0;
    ASSERT_EQ(std::sscanf(insert.out.c_str(), "%zu containers done, %zu failed",
                          &done, &failed),
              2)
        << insert.out;
    EXPECT_EQ(test.out, std::to_string(done + failed) + " containers tested, " +
                            std::to_string(failed) +
                            " damaged (see errors.log)\n");
    auto after = snapshot(tested.path());
    after.erase("errors.log");
    before.erase("errors.log");
    EXPECT_EQ(after, before);
  }
}

// The single form of -t NAME XWM [/l] checks the pair as -i does.
TEST(TestCommand, ChecksOnePairAsTheInsertionDoes) {
  struct Case {
    const char* name;
    Bytes container;  // empty: none
    Bytes xwm;
    bool lip_option;
    std::string log;
    std::string err;
  } cases[] = {
      {"a sound pair", make_container(lip_bytes(3), riff_file(30)),
       riff_file(40), false, "", ""},
      {"new audio that is no RIFF file",
       make_container(lip_bytes(3), riff_file(30)), lip_bytes(9), false,
       entry("file is not xwm format: new.xwm"), ""},
      {"no container",
       {},
       riff_file(40),
       false,
       system_entry("unable to open file for reading", "v.fuz",
                    error_text(ENOENT)),
       ""},
      {"/l, no container yet",
       {},
       riff_file(40),
       true,
       "",
       system_entry("unable to open file for reading", "v.lip",
                    error_text(ENOENT))},
      {"/l, a container with lip data and no lip file",
       make_container(lip_bytes(3), riff_file(30)), riff_file(40), true,
       system_entry("unable to open file for reading", "v.lip",
                    error_text(ENOENT)),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.container.empty()) write_file(dir / "v.fuz", c.container);
    write_file(dir / "new.xwm", c.xwm);
    Args args = {"-t", "v.fuz", "new.xwm"};
    if (c.lip_option) args.push_back("/l");
    auto before = snapshot(dir.path());
    RunResult result = run_tool(dir.path(), args);
    EXPECT_EQ(result.status, c.log.empty() ? 0 : 1);
    EXPECT_EQ(read_log(dir.path()), c.log);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
    auto after = snapshot(dir.path());
    after.erase("errors.log");
    before.erase("errors.log");
    EXPECT_EQ(after, before);
  }
}

// What -t and the command it tests answer about one laid-out folder, each
// run in a copy of its own.
struct Answers {
  RunResult test;
  RunResult command;
  std::string test_log;
  std::string command_log;
};

Answers test_and_command(const std::function<void(const fs::path&)>& lay_out,
                         Args args, const char* command) {
  TempDir tested, done;
  lay_out(tested.path());
  lay_out(done.path());
  Answers answers;
  answers.test = run_tool(tested.path(), args);
  args[0] = command;
  answers.command = run_tool(done.path(), args);
  answers.test_log = read_log(tested.path());
  answers.command_log = read_log(done.path());
  return answers;
}

// "N containers done, M failed" as the summary of its test.
std::string as_tested(const std::string& done_line) {
  std::size_t done = 0, failed = 0;
  if (std::sscanf(done_line.c_str(), "%zu containers done, %zu failed", &done,
                  &failed) != 2 &&
      std::sscanf(done_line.c_str(), "%zu container done, %zu failed", &done,
                  &failed) != 2)
    return done_line;
  std::size_t tested = done + failed;
  std::string line =
      std::to_string(tested) +
      (tested == 1 ? " container tested, " : " containers tested, ") +
      std::to_string(failed) + " damaged";
  std::size_t rest = done_line.find(" failed") + 7;
  return line + done_line.substr(rest);
}

// A folder laid out for -t and the command it tests, and their arguments.
struct AgreementCase {
  const char* name;
  std::function<void(const fs::path&)> lay_out;
  Args args;
};

void expect_same_answers(const Answers& a) {
  EXPECT_NE(a.command.status, 0) << "the command itself did not fail";
  EXPECT_EQ(a.test.status, a.command.status);
  EXPECT_EQ(a.test_log, a.command_log);
  EXPECT_EQ(a.test.err, a.command.err);
  EXPECT_EQ(a.test.out, as_tested(a.command.out));
}

// An insertion also fails where its new container cannot be put at the
// container's name: a folder or a pipe there (with a lip file to build it
// from), a container that is the error log, a container two xwm files of a
// tree go into. Its test must find each, with the same entry.
TEST(TestCommand, FailsWhereTheInsertionCannotPutItsContainer) {
  const Bytes container = make_container(lip_bytes(4), riff_file(40));
  std::vector<AgreementCase> cases = {
      {"/l, a folder at the container's name",
       [](const fs::path& d) {
         fs::create_directory(d / "v.fuz");
         write_file(d / "v.lip", lip_bytes(4));
         write_file(d / "new.xwm", riff_file(50, 1));
       },
       {"-t", "v.fuz", "new.xwm", "/l"}},
      {"/l, a folder at a container's name in a tree",
       [](const fs::path& d) {
         fs::create_directories(d / "t" / "v.fuz");
         put(d / "t" / "v.lip", lip_bytes(4));
         put(d / "x" / "v.xwm", riff_file(50, 1));
       },
       {"-t", "t", "x", "/l"}},
      {"the error log is another name of the container",
       [&container](const fs::path& d) {
         write_file(d / "v.fuz", container);
         fs::create_hard_link(d / "v.fuz", d / "errors.log");
         write_file(d / "new.xwm", riff_file(50, 1));
       },
       {"-t", "v.fuz", "new.xwm"}},
  };
#ifndef _WIN32
  // Two names that only a file system that tells letter cases apart holds.
  cases.push_back({"two xwm files of a tree go into one container",
                   [&container](const fs::path& d) {
                     put(d / "t" / "n.fuz", container);
                     put(d / "x" / "n.XWM", riff_file(50, 1));
                     put(d / "x" / "n.xwm", riff_file(60, 2));
                   },
                   {"-t", "t", "x"}});
  cases.push_back({"/l, a pipe at a container's name in a tree",
                   [](const fs::path& d) {
                     fs::create_directories(d / "t");
                     ASSERT_EQ(mkfifo((d / "t" / "p.fuz").c_str(), 0666), 0);
                     put(d / "t" / "p.lip", lip_bytes(4));
                     put(d / "x" / "p.xwm", riff_file(50, 1));
                   },
                   {"-t", "t", "x", "/l"}});
#endif
  for (const AgreementCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_answers(test_and_command(c.lay_out, c.args, "-i"));
  }
}

// An extraction that fails at what is at its outputs' names (a folder at
// the xwm name, a container whose output is itself) fails its test too.
TEST(TestCommand, FailsWhereTheExtractionCannotWriteItsOutputs) {
  const Bytes container = make_container(lip_bytes(4), riff_file(40));
  std::vector<AgreementCase> cases = {
      {"a folder at the xwm name",
       [&container](const fs::path& d) {
         write_file(d / "v.fuz", container);
         fs::create_directory(d / "v.xwm");
       },
       {"-t", "v.fuz"}},
      {"a container whose xwm name is its own",
       [&container](const fs::path& d) { write_file(d / "v.xwm", container); },
       {"-t", "v.xwm"}},
  };
  for (const AgreementCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_answers(test_and_command(c.lay_out, c.args, "-e"));
  }
}

#ifndef _WIN32

// Links and pipes in a tree under test are passed over as a folder run
// passes them, never followed or opened, and a log that is a file of the
// tree takes no entry.
TEST(TestCommand, NeverFollowsALinkNorOpensAPipeNorWritesTheTreesLog) {
  TempDir dir;
  put(dir / "outside" / "secret.fuz", bytes_of("not the tree's"));
  put(dir / "t" / "a.fuz", make_container({}, riff_file(30)));
  put(dir / "x" / "a.xwm", riff_file(40));
  fs::create_symlink("../outside/secret.fuz", dir / "t" / "link.fuz");
  fs::create_directory_symlink("../outside", dir / "t" / "linked");
  ASSERT_EQ(mkfifo((dir / "t" / "pipe.fuz").c_str(), 0666), 0);
  ASSERT_EQ(mkfifo((dir / "t" / "b.lip").c_str(), 0666), 0);
  put(dir / "t" / "b.fuz", make_container({}, riff_file(30)));
  put(dir / "x" / "b.xwm", riff_file(40));
  // The log is the damaged container e.fuz of the tree.
  put(dir / "t" / "e.fuz", bytes_of("earlier entries\n"));
  fs::create_hard_link(dir / "t" / "e.fuz", dir / "errors.log");
  auto before = snapshot(dir.path());
  struct Case {
    Args args;
    std::string out;
    std::string err;
  } cases[] = {
      {{"-t", "t"},
       "3 containers tested, 1 damaged, 2 links left alone (see standard "
       "error)\n",
       entry("file is not FUZE format: t/e.fuz")},
      {{"-t", "t", "x", "/l"},
       "2 containers tested, 1 damaged (see standard error)\n",
       system_entry("unable to read file", "t/b.lip",
                    "it is not a regular file")},
  };
  for (const Case& c : cases) {
    RunResult result = run_tool(dir.path(), c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// A test opens no pipe or device, also one put at a container's name once
// the tree was listed: what its listing showed as a regular file is looked
// at again before it is opened.
TEST(TestCommand, NeverOpensAPipeOrDevicePutAtAContainersNameAfterTheListing) {
  SKIP_WITHOUT_STRACE();
  for (bool device : {false, true}) {
    SCOPED_TRACE(device ? "a device" : "a pipe");
    if (device && getuid() != 0) continue;  // only root makes one
    TempDir dir;
    put(dir / "t" / "a.fuz", make_container({}, riff_file(30)));
    fs::path special = dir / "t" / "a.fuz";
    RunOptions options;
    bool swapped = false;
    // Stopped once the tree's only folder is listed.
    options.stop_at = StopAt{
        "getdents64", 1, {(dir / "t").string()}, [&special, &swapped, device] {
          fs::remove(special);
          // The null device's own numbers: opening it does nothing but be
          // seen.
          swapped =
              (device ? mknod(special.c_str(), S_IFCHR | 0666, makedev(1, 3))
                      : mkfifo(special.c_str(), 0666)) == 0;
        }};
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, (dir / "t").c_str(), IN_OPEN), 0);
    RunResult result = run_tool(dir.path(), {"-t", "t"}, options);
    ASSERT_TRUE(swapped) << result.err;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t length; (length = read(watch, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        EXPECT_FALSE(event->len > 0 && std::string("a.fuz") == event->name)
            << "a.fuz was opened";
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    close(watch);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "1 container tested, 1 damaged (see errors.log)\n");
  }
}

#endif

}  // namespace
