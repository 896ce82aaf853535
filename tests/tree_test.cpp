// A folder where a container is expected: the command for a whole tree.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <csignal>
#endif

#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

#ifdef _WIN32
const char kSep[] = "\\";
#else
const char kSep[] = "/";
#endif

// A path as the tool names it: under `root`, with the platform's separator.
std::string under(const std::string& root, const std::string& relative) {
  std::string path = root + kSep;
  for (char c : relative) path += c == '/' ? kSep : std::string(1, c);
  return path;
}

// write_file, with the folders the file lies in.
void put(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
}

const char kCyrillic[] = "\xd0\x94\xd0\xbe\xd0\xbc/\xd0\xb3\xd0\xbe\xd0\xbb";

// Every folder and file of the tree open to everyone, so that the tool run
// as an unprivileged user meets only the refusals a test sets up.
void open_to_all(const fs::path& root) {
  if (!kHasLinksAndModes) return;
  fs::permissions(root, fs::perms::all);
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (!entry.is_symlink()) fs::permissions(entry.path(), fs::perms::all);
}

// The tree of the tests below, in the folder "t" of `dir`:
//   a/one.fuz, a/one.lip      a container and its lip file
//   a/b/Two.FUZ               a name in capitals
//   bad.fuz                   damaged: its lip block runs past its end
//   x.fuz/in.fuz              a folder named like a container, with one inside
//   Дом/гол.fuz               a name in Cyrillic
//   link -> a                 a link to a folder: not followed
//   locked.fuz, sealed/       unreadable by the unprivileged user
struct Tree {
  Bytes one = make_container(lip_bytes(5), riff_bytes(40));
  Bytes two = make_container({}, riff_bytes(30, 1));
  Bytes in = make_container(lip_bytes(3), riff_bytes(20, 2));
  Bytes cyrillic = make_container(lip_bytes(7), riff_bytes(50, 3));
  Bytes bad = concat({bytes_of("FUZE"), {1, 0, 0, 0, 0xff, 0, 0, 0}, {1, 2}});
};

Tree make_tree(const fs::path& dir) {
  Tree tree;
  fs::path t = dir / "t";
  put(t / "a" / "one.fuz", tree.one);
  put(t / "a" / "one.lip", lip_bytes(9));
  put(t / "a" / "b" / "Two.FUZ", tree.two);
  put(t / "bad.fuz", tree.bad);
  put(t / "x.fuz" / "in.fuz", tree.in);
  put(t / native_name(std::string(kCyrillic) + ".fuz"), tree.cyrillic);
  open_to_all(dir);
  if (kHasLinksAndModes) {
    fs::create_directory_symlink("a", t / "link");
    put(t / "locked.fuz", tree.one);
    fs::permissions(t / "locked.fuz", fs::perms::none);
    fs::create_directory(t / "sealed");
    put(t / "sealed" / "hidden.fuz", tree.one);
    fs::permissions(t / "sealed", fs::perms::none);
  }
  return tree;
}

Bytes xwm_of(const Bytes& container, std::size_t lip) {
  return Bytes(container.begin() + 12 + static_cast<long>(lip),
               container.end());
}

TEST(Tree, ExtractsEveryContainerAndReportsEachFailureOnce) {
  TempDir dir;
  Tree tree = make_tree(dir.path());
  RunOptions options;
  options.unprivileged = true;
  RunResult result = run_tool(dir.path(), {"-e", "t", "/l"}, options);
  std::string log =
      "vostrel.exe - fuz file is damaged (its lip block runs past its end): " +
      under("t", "bad.fuz") + "\n";
  if (kHasLinksAndModes) {
    log += system_entry("unable to open file for reading",
                        under("t", "locked.fuz"), error_text(EACCES));
    log += system_entry("unable to read folder", under("t", "sealed"),
                        error_text(EACCES));
  }
  EXPECT_EQ(read_log(dir.path()), log);
  // The unreadable folder is no failed container, and the link to a folder
  // is left alone and counted.
  EXPECT_EQ(result.out,
            kHasLinksAndModes
                ? "4 containers done, 2 failed, 1 folder not read, 1 link "
                  "left alone (see errors.log)\n"
                : summary(4, 1));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 1);
  fs::path t = dir / "t";
  EXPECT_EQ(read_file(t / "a" / "one.xwm"), xwm_of(tree.one, 5));
  EXPECT_EQ(read_file(t / "a" / "one.lip"), lip_bytes(5));
  EXPECT_EQ(list_dir(t / "a" / "b"), (Names{"Two.FUZ", "Two.xwm"}));
  EXPECT_EQ(read_file(t / "a" / "b" / "Two.xwm"), xwm_of(tree.two, 0));
  EXPECT_EQ(read_file(t / "x.fuz" / "in.xwm"), xwm_of(tree.in, 3));
  EXPECT_EQ(read_file(t / "x.fuz" / "in.lip"), lip_bytes(3));
  EXPECT_EQ(read_file(t / native_name(std::string(kCyrillic) + ".xwm")),
            xwm_of(tree.cyrillic, 7));
  EXPECT_EQ(read_file(t / native_name(std::string(kCyrillic) + ".lip")),
            lip_bytes(7));
  Names top = {"a", "bad.fuz", "x.fuz", "\xd0\x94\xd0\xbe\xd0\xbc"};
  if (kHasLinksAndModes)
    top = {"a",
           "bad.fuz",
           "link",
           "locked.fuz",
           "sealed",
           "x.fuz",
           "\xd0\x94\xd0\xbe\xd0\xbc"};
  EXPECT_EQ(list_dir(t), top);

  // A second run over the same tree writes the same entries in the same
  // order.
  RunResult again = run_tool(dir.path(), {"-e", "t", "/l"}, options);
  EXPECT_EQ(read_log(dir.path()), log + log);
  EXPECT_EQ(again.out, result.out);
}

// A command over the tree with a mirrored tree of new audio, and what each
// container holds after it (gone.fuz absent where empty).
struct MirrorCase {
  const char* name;
  std::vector<std::string> args;
  std::string log;
  std::string out;
  std::string err;
  Bytes one;
  Bytes cyrillic;
  Bytes gone;
};

void PrintTo(const MirrorCase& c, std::ostream* os) { *os << c.name; }

class TreeMirror : public testing::TestWithParam<MirrorCase> {};

// Insertions into the tree from a mirrored tree of new audio, each command
// with the entries its single form gives.
TEST_P(TreeMirror, InsertsFromAMirroredTree) {
  const MirrorCase& c = GetParam();
  TempDir dir;
  Tree tree = make_tree(dir.path());
  fs::path n = dir / "new";
  put(n / "a" / "one.xwm", riff_bytes(60, 4));
  put(n / "a" / "gone.xwm", riff_bytes(61, 5));
  put(n / "bad.xwm", riff_bytes(62, 6));
  put(n / "nofolder" / "x.xwm", riff_bytes(63, 7));
  put(n / native_name(std::string(kCyrillic) + ".xwm"), riff_bytes(64, 8));
  RunResult result = run_tool(dir.path(), c.args);
  EXPECT_EQ(read_log(dir.path()), c.log);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, 1);
  fs::path t = dir / "t";
  EXPECT_EQ(read_file(t / "a" / "one.fuz"), c.one);
  EXPECT_EQ(read_file(t / native_name(std::string(kCyrillic) + ".fuz")),
            c.cyrillic);
  EXPECT_EQ(read_file(t / "a" / "b" / "Two.FUZ"), tree.two);
  EXPECT_EQ(read_file(t / "x.fuz" / "in.fuz"), tree.in);
  if (c.gone.empty())
    EXPECT_FALSE(fs::exists(t / "a" / "gone.fuz"));
  else
    EXPECT_EQ(read_file(t / "a" / "gone.fuz"), c.gone);
  EXPECT_EQ(read_file(t / "bad.fuz"), tree.bad);
  EXPECT_FALSE(fs::exists(t / "nofolder"));
}

std::string missing_under_t(const char* what, const std::string& path) {
  return system_entry(what, under("t", path), error_text(ENOENT));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TreeMirror,
    testing::Values(
        MirrorCase{
            "-i t new",
            {"-i", "t", "new"},
            missing_under_t("unable to open file for reading", "a/gone.fuz") +
                entry("fuz file is damaged (its lip block runs past its "
                      "end): " +
                      under("t", "bad.fuz")) +
                missing_under_t("unable to open file for reading",
                                "nofolder/x.fuz"),
            summary(2, 3),
            "",
            make_container(lip_bytes(5), riff_bytes(60, 4)),
            make_container(lip_bytes(7), riff_bytes(64, 8)),
            {}},
        // Containers that hold lip data are not rebuilt without their lip
        // files (bad.fuz records a lip block too, if not a whole one); where
        // nothing would be lost the lip file's message goes to standard
        // error.
        MirrorCase{
            "-i t new /l",
            {"-i", "t", "new", "/l"},
            missing_under_t("unable to open file for reading", "bad.lip") +
                missing_under_t("unable to create file", "nofolder/x.fuz") +
                missing_under_t("unable to open file for reading",
                                std::string(kCyrillic) + ".lip"),
            summary(2, 3),
            // No lip file where a container records none or is not there
            // yet costs nothing, and no note says so.
            "",
            make_container(lip_bytes(9), riff_bytes(60, 4)),
            Tree().cyrillic,
            make_container({}, riff_bytes(61, 5))}));

// The round trip in place: every container out, new audio over the xwm
// files, every container back in; "." is a tree like any folder, and a
// folder deeper than the old 260-character limit of Windows paths is
// walked like any other.
TEST(Tree, RoundTripInPlace) {
  TempDir dir;
  Bytes first = make_container(lip_bytes(4), riff_bytes(30));
  Bytes second = make_container({}, riff_bytes(31, 1));
  Bytes third = make_container(lip_bytes(6), riff_bytes(32, 4));
  fs::path deep = dir.path();
  for (int i = 0; i < 5; ++i)
    deep /= std::string(60, static_cast<char>('a' + i));
  put(dir / "v1.fuz", first);
  put(dir / "sub" / "v2.fuz", second);
  put(deep / "v3.fuz", third);
  RunResult out = run_tool(dir.path(), {"-e", ".", "/l"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, summary(3, 0));
  EXPECT_EQ(read_file(deep / "v3.lip"), lip_bytes(6));
  put(dir / "v1.xwm", riff_bytes(70, 2));
  put(dir / "sub" / "v2.xwm", riff_bytes(71, 3));
  put(deep / "v3.xwm", riff_bytes(72, 5));
  RunResult in = run_tool(dir.path(), {"-i", ".", "."});
  EXPECT_EQ(in.status, 0);
  EXPECT_EQ(in.out, summary(3, 0));
  EXPECT_EQ(read_file(deep / "v3.fuz"),
            make_container(lip_bytes(6), riff_bytes(72, 5)));
  EXPECT_EQ(read_log(dir.path()), "");
  EXPECT_EQ(read_file(dir / "v1.fuz"),
            make_container(lip_bytes(4), riff_bytes(70, 2)));
  EXPECT_EQ(read_file(dir / "sub" / "v2.fuz"),
            make_container({}, riff_bytes(71, 3)));
  EXPECT_EQ(list_dir(dir / "sub"), (Names{"v2.fuz", "v2.xwm"}));
}

// A folder beside a file, options the single form refuses, and an empty
// tree: each as its own rule says.
TEST(Tree, RefusalsAndAnEmptyTree) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string log;
    std::string out;
  };
  const Case cases[] = {
      {{"-i", "t", "new.xwm"},
       1,
       system_entry("unable to read file", "t", error_text(EISDIR)),
       ""},
      {{"-i", "voice.fuz", "t"},
       1,
       system_entry("unable to read file", "t", error_text(EISDIR)),
       ""},
      {{"-e", "t", "/x"},
       1,
       "vostrel.exe - invalid option for extraction (expected /l): /x\n",
       ""},
      {{"-i", "t", "t", "/long"},
       1,
       "vostrel.exe - invalid last argument: /long\n",
       ""},
      {{"-i", "t", "t", "/l", "more"},
       1,
       "vostrel.exe - second parameter (xwm file) missing for insert "
       "command\n",
       ""},
      // A mistyped folder of new audio is named, not the container folder.
      {{"-i", "t", "edtied"},
       1,
       system_entry("unable to read folder", "edtied", error_text(ENOENT)),
       ""},
      {{"-e", "t"}, 0, "", summary(0, 0)},
      {{"-i", "t", "t", "/l"}, 0, "", summary(0, 0)},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directories(dir / "t" / "empty");
    put(dir / "voice.fuz", make_container({}, riff_bytes(10)));
    put(dir / "new.xwm", riff_bytes(11));
    RunResult result = run_tool(dir.path(), c.args);
    EXPECT_EQ(result.status, c.status) << c.args[1] << c.args[2];
    EXPECT_EQ(read_log(dir.path()), c.log);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(read_file(dir / "voice.fuz"), make_container({}, riff_bytes(10)));
  }
}

#ifndef _WIN32
// A container whose lip block runs past its end.
const Bytes kDamagedContainer = {'F', 'U', 'Z', 'E', 1, 0, 0, 0, 200, 0, 0, 0};

struct BatchFailureCase {
  const char* name;
  const char* inject;
  bool folder_only;  // the fault hits only calls on the folder t itself
  std::string log;
  std::string out;
  bool a_replaced;
  bool c_replaced;
};

void PrintTo(const BatchFailureCase& c, std::ostream* os) { *os << c.name; }

class TreeBatchFailure : public testing::TestWithParam<BatchFailureCase> {};

// Replacements finish together, but each failure stays its container's: a
// move or a flush that fails fails that container alone, with its entry,
// and the entries keep the order of the walk, whichever step failed; a
// folder whose flush fails fails every container moved into it.
TEST_P(TreeBatchFailure, EachFailureIsItsContainersAndEntriesKeepWalkOrder) {
  SKIP_WITHOUT_STRACE();
  const BatchFailureCase& c = GetParam();
  const Bytes old_a = make_container(lip_bytes(4), riff_bytes(30, 1));
  const Bytes old_c = make_container(lip_bytes(6), riff_bytes(32, 2));
  TempDir dir;
  put(dir / "t" / "a.fuz", old_a);
  put(dir / "t" / "b.fuz", kDamagedContainer);
  put(dir / "t" / "c.fuz", old_c);
  for (const char* name : {"a.xwm", "b.xwm", "c.xwm"})
    put(dir / "t" / name, riff_bytes(40, 3));
  RunOptions options;
  options.wrapper = strace_injecting(c.inject);
  if (c.folder_only) {
    const std::string t = fs::canonical(dir / "t").string();
    options.wrapper.insert(options.wrapper.end(),
                           {"-e", "trace=fsync", "-P", t});
  }
  RunResult result = run_tool(dir.path(), {"-i", "t", "t"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_log(dir.path()), c.log);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(
      read_file(dir / "t" / "a.fuz"),
      c.a_replaced ? make_container(lip_bytes(4), riff_bytes(40, 3)) : old_a);
  EXPECT_EQ(read_file(dir / "t" / "b.fuz"), kDamagedContainer);
  EXPECT_EQ(
      read_file(dir / "t" / "c.fuz"),
      c.c_replaced ? make_container(lip_bytes(6), riff_bytes(40, 3)) : old_c);
  EXPECT_EQ(list_dir(dir / "t"),
            (Names{"a.fuz", "a.xwm", "b.fuz", "b.xwm", "c.fuz", "c.xwm"}));
}

const std::string kBDamaged =
    entry("fuz file is damaged (its lip block runs past its end): t/b.fuz");

INSTANTIATE_TEST_SUITE_P(
    Cases, TreeBatchFailure,
    testing::Values(
        // The first move fails: a's entry comes before b's, though b failed
        // while a was still waiting for its flush.
        BatchFailureCase{"the first move fails",
                         "inject=rename,renameat,renameat2:error=EACCES:when=1",
                         false,
                         system_entry("unable to replace file", "t/a.fuz",
                                      error_text(EACCES)) +
                             kBDamaged,
                         summary(1, 2), false, true},
        BatchFailureCase{"every flush fails", "inject=fsync:error=EIO", false,
                         system_entry("unable to write to file", "t/a.fuz",
                                      error_text(EIO)) +
                             kBDamaged +
                             system_entry("unable to write to file", "t/c.fuz",
                                          error_text(EIO)),
                         summary(0, 3), false, false},
        BatchFailureCase{
            "the folder's flush fails", "inject=fsync:error=EIO", true,
            system_entry("unable to replace file", "t/a.fuz", error_text(EIO)) +
                kBDamaged +
                system_entry("unable to replace file", "t/c.fuz",
                             error_text(EIO)),
            summary(0, 3), true, true}));

// A container named by two xwm files of one batch is built once: two cases
// of one name, or two names of one folder (mounted twice, as a system that
// ignores case gives one file two names). The second fails as it would one
// at a time, and the first container stays.
TEST(TreeBatch, AContainerNamedByTwoXwmFilesIsBuiltOnce) {
  struct Named {
    const char* name;
    const char* first;
    const char* second;
    bool mounted_twice;  // t/b is t/a
  } named[] = {{"two cases", "n.XWM", "n.xwm", false},
               {"one folder mounted twice", "a/n.xwm", "b/n.xwm", true}};
  auto fuz_of = [](const std::string& xwm) {
    return xwm.substr(0, xwm.size() - 4) + ".fuz";
  };
  for (const Named& c : named) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    put(dir / "x" / c.first, riff_bytes(50, 4));
    put(dir / "x" / c.second, riff_bytes(60, 5));
    fs::create_directories(dir / "t" / "a");
    fs::create_directories(dir / "t" / "b");
    if (c.mounted_twice &&
        std::system(("mount --bind '" + (dir / "t" / "a").string() + "' '" +
                     (dir / "t" / "b").string() + "' 2>/dev/null")
                        .c_str()) != 0)
      continue;  // only root mounts; the other row still runs
    RunResult result = run_tool(dir.path(), {"-i", "t", "x", "/l"});
    if (c.mounted_twice)
      (void)std::system(
          ("umount '" + (dir / "t" / "b").string() + "'").c_str());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, summary(1, 1));
    EXPECT_EQ(read_log(dir.path()),
              entry("output file was already written by this run: " +
                    under("t", fuz_of(c.second))));
    EXPECT_EQ(read_file(dir / "t" / fuz_of(c.first)),
              make_container({}, riff_bytes(50, 4)));
  }
}

// A folder run holds a descriptor for each level of a tree, on each side of
// -i: it takes as many as the system allows (the hard limit), not only the
// soft limit a shell starts programs with. Where even those are too few, the
// container that could not be reached fails with the system's reason.
TEST(TreeDepth, ADeepTreeTakesTheDescriptorsTheSystemAllows) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows sets no descriptor limit of this kind";
#else
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's runtime takes descriptors of its own";
#endif
  if (running_under_wrapper())
    GTEST_SKIP() << "a wrapper keeps the descriptor limit to itself";
  const int kDepth = 600;  // two descriptors a level: more than 1024
  TempDir dir;
  std::string deep = "t";
  for (int i = 0; i < kDepth; ++i) deep += "/d";
  const Bytes container = make_container(lip_bytes(2), riff_bytes(20));
  put(dir / deep / "x.xwm", riff_bytes(30, 1));
  struct Case {
    std::uint64_t soft, hard;
    int status;
  } cases[] = {{1024, 4096, 0}, {1024, 1024, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("hard limit " + std::to_string(c.hard));
    fs::remove(dir / "errors.log");
    put(dir / deep / "x.fuz", container);
    RunOptions options;
    options.open_files_soft = c.soft;
    options.open_files_hard = c.hard;
    RunResult result = run_tool(dir.path(), {"-i", "t", "t"}, options);
    EXPECT_EQ(result.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(result.out, summary(1, 0));
      EXPECT_EQ(read_file(dir / deep / "x.fuz"),
                make_container(lip_bytes(2), riff_bytes(30, 1)));
    } else {
      EXPECT_EQ(result.out, summary(0, 1));
      EXPECT_EQ(read_log(dir.path()),
                system_entry("unable to open file for reading", deep + "/x.fuz",
                             error_text(EMFILE)));
      EXPECT_EQ(read_file(dir / deep / "x.fuz"), container);
    }
  }
#endif
}

// A batch holds descriptors and keeps the old containers until its moves:
// a later container that meets the limit, or another name of a container
// the batch replaces, waits for the batch and then goes as it would one at
// a time. 150 containers under a limit of 64 descriptors; a hard link
// between two containers of one batch.
TEST(TreeBatch, WhatABatchHoldsNeverFailsALaterContainer) {
  struct Case {
    const char* name;
    int count;
    bool hard_link;
    std::vector<std::string> wrapper;
  } cases[] = {
      {"64 descriptors",
       150,
       false,
       {"sh", "-c", "ulimit -n 64 && exec \"$@\"", "sh"}},
      {"a hard link", 20, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's runtime takes descriptors of its own, at moments the
    // test cannot tell, and ends the run when it finds none.
    if (!c.wrapper.empty()) continue;
#endif
    // Under valgrind the shell that would lower the limit runs on valgrind's
    // core, which keeps the descriptor limit to itself and refuses it.
    if (!c.wrapper.empty() && running_under_wrapper()) continue;
    TempDir dir;
    const Bytes old_container = make_container(lip_bytes(2), riff_bytes(20));
    for (int i = 0; i < c.count; ++i) {
      std::string name = "c" + std::to_string(1000 + i);
      put(dir / "t" / (name + ".fuz"), old_container);
      put(dir / "t" / (name + ".xwm"), riff_bytes(30, i % 7));
    }
    if (c.hard_link) {
      fs::remove(dir / "t" / "c1010.fuz");
      fs::create_hard_link(dir / "t" / "c1001.fuz", dir / "t" / "c1010.fuz");
    }
    RunOptions options;
    options.wrapper = c.wrapper;
    RunResult result = run_tool(dir.path(), {"-i", "t", "t"}, options);
    EXPECT_EQ(result.status, 0) << read_log(dir.path());
    EXPECT_EQ(result.out, summary(c.count, 0));
    for (int i = 0; i < c.count; ++i) {
      std::string name = "c" + std::to_string(1000 + i);
      EXPECT_EQ(read_file(dir / "t" / (name + ".fuz")),
                make_container(lip_bytes(2), riff_bytes(30, i % 7)))
          << name;
    }
  }
}

std::string numbered(int i) { return "c" + std::to_string(1000 + i); }

// Eighty containers in t/a whose new audio in x/a is empty unless `audio`,
// and three in t/b with new audio: answers the entries the eighty write
// when each fails with `what` and `error`.
std::string lay_out_eighty_and_three(const fs::path& dir, const Bytes& old,
                                     bool audio, const char* what, int error) {
  std::string log;
  for (int i = 0; i < 80; ++i) {
    put(dir / "t" / "a" / (numbered(i) + ".fuz"), old);
    put(dir / "t" / "a" / (numbered(i) + ".lip"), lip_bytes(2));
    put(dir / "x" / "a" / (numbered(i) + ".xwm"),
        audio ? riff_bytes(30, 1) : Bytes());
    log += system_entry(what, under("t", "a/" + numbered(i) + ".fuz"),
                        error_text(error));
  }
  for (int i = 0; i < 3; ++i) {
    put(dir / "t" / "b" / (numbered(i) + ".fuz"), old);
    put(dir / "t" / "b" / (numbered(i) + ".lip"), lip_bytes(2));
    put(dir / "x" / "b" / (numbered(i) + ".xwm"), riff_bytes(30, 1));
  }
  open_to_all(dir);
  return log;
}

// A container that fails lets go of all it took for its replacement:
// eighty failing containers in one folder (more than a run has temporary
// files in flight at once), refused before their temporary files are made
// (a folder that takes no new file, for an ordinary user) or failing once
// they are (empty audio for -i /l), each fail with their entry, and the
// three after them are done.
TEST(TreeBatch, AFailedContainerLetsGoOfAllItTook) {
  const Bytes old_container = make_container(lip_bytes(2), riff_bytes(20));
  struct Case {
    const char* name;
    bool read_only_folder;  // else empty audio
    Names args;
    const char* what;
    int error;
  } cases[] = {
      {"refused before its temporary file is made",
       true,
       {"-i", "t", "x"},
       "unable to open file for writing",
       EACCES},
      {"failing once its temporary file is made",
       false,
       {"-i", "t", "x", "/l"},
       "unable to write xwm to file",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.read_only_folder && !kHasLinksAndModes) continue;
    TempDir dir;
    std::string log = lay_out_eighty_and_three(
        dir.path(), old_container, c.read_only_folder, c.what, c.error);
    RunOptions options;
    if (c.read_only_folder) {
      fs::permissions(dir / "t" / "a",
                      fs::perms::owner_read | fs::perms::owner_exec |
                          fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
      options.unprivileged = true;
    }
    RunResult result = run_tool(dir.path(), c.args, options);
    if (kHasLinksAndModes) fs::permissions(dir / "t" / "a", fs::perms::all);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, summary(3, 80));
    EXPECT_EQ(read_log(dir.path()), log);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(read_file(dir / "t" / "b" / (numbered(i) + ".fuz")),
                make_container(lip_bytes(2), riff_bytes(30, 1)))
          << numbered(i);
    EXPECT_EQ(read_file(dir / "t" / "a" / "c1079.fuz"), old_container);
    EXPECT_EQ(list_dir(dir / "t" / "a").size(), 160u);
  }
}

// A disk that a batch's temporary files have filled gets their space back
// when the batch is finished: a container that met the full disk meanwhile
// then goes as it would alone. Eight containers on a disk with room for two
// new ones beside them.
TEST(TreeBatch, AFullDiskWaitsForTheBatchToGiveItsSpaceBack) {
  TempDir dir;
  fs::create_directory(dir / "disk");
  SmallDisk disk(dir / "disk", "size=2M");
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const Bytes old_container = make_container(lip_bytes(2), riff_bytes(200000));
  auto name = [](int i) { return "c" + std::to_string(1000 + i); };
  for (int i = 0; i < 8; ++i) {
    put(dir / "disk" / "t" / (name(i) + ".fuz"), old_container);
    put(dir / "x" / (name(i) + ".xwm"), riff_bytes(200000, i));
  }
  RunResult result = run_tool(dir.path(), {"-i", "disk/t", "x"});
  EXPECT_EQ(result.status, 0) << read_log(dir.path());
  EXPECT_EQ(result.out, summary(8, 0));
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(read_file(dir / "disk" / "t" / (name(i) + ".fuz")),
              make_container(lip_bytes(2), riff_bytes(200000, i)))
        << name(i);
  EXPECT_EQ(list_dir(dir / "disk" / "t").size(), 8u);
}

// A batch flushes each folder it renamed into once, after its moves, and
// every such folder: the number of flushes of each folder, seen with strace
// -y, is that of the batches that renamed a container there. A batch holds
// up to 64 containers; a container that is another name (a hard link) of
// one an earlier batch replaced starts no batch of its own.
TEST(TreeBatch, EachFolderIsFlushedOncePerBatchThatRenamedIntoIt) {
  SKIP_WITHOUT_STRACE();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> folders;  // and containers
    const char* linked;  // a container made a hard link of t/c1000.fuz
    std::vector<std::pair<std::string, int>> flushes;  // of each folder
  } cases[] = {
      {"two folders of one batch",
       {{"t/a", 20}, {"t/b", 20}},
       nullptr,
       {{"t/a", 1}, {"t/b", 1}}},
      {"a hard link to a container of the batch before",
       {{"t", 70}},
       "t/c1065.fuz",
       {{"t", 2}}},
      {"129 containers, 64 a batch", {{"t", 129}}, nullptr, {{"t", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Bytes old_container = make_container(lip_bytes(2), riff_bytes(20));
    for (const auto& folder : c.folders)
      for (int i = 0; i < folder.second; ++i) {
        std::string name = folder.first + "/c" + std::to_string(1000 + i);
        put(dir / (name + ".fuz"), old_container);
        put(dir / (name + ".xwm"), riff_bytes(30, i % 7));
      }
    if (c.linked) {
      fs::remove(dir / c.linked);
      fs::create_hard_link(dir / "t" / "c1000.fuz", dir / c.linked);
    }
    RunOptions options;
    options.wrapper = {"strace", "-f",    "-qq", "-y",
                       "-o",     "trace", "-e",  "trace=fsync"};
    RunResult result = run_tool(dir.path(), {"-i", "t", "t"}, options);
    int count = 0;
    for (const auto& folder : c.folders) count += folder.second;
    EXPECT_EQ(result.status, 0) << read_log(dir.path());
    EXPECT_EQ(result.out, summary(count, 0));
    const std::string trace = read_text(dir / "trace");
    const fs::path real = fs::canonical(dir.path());
    for (const auto& flushed : c.flushes) {
      const std::string call = "<" + (real / flushed.first).string() + ">)";
      int seen = 0;
      for (std::size_t at = trace.find(call); at != std::string::npos;
           at = trace.find(call, at + 1))
        ++seen;
      EXPECT_EQ(seen, flushed.second) << flushed.first;
    }
  }
}

// Under the lowest descriptor limit at which a tree of one container is
// done, a tree that ends with that container is done too: a container that
// meets the limit (opening its files, or its folders on either side) while
// others wait in the batch with their temporary files and folders waits
// for that batch and then goes as it would alone.
TEST(TreeBatch, TheLowestLimitForOneContainerServesEveryContainer) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's runtime takes descriptors of its own";
#endif
  if (running_under_wrapper())
    GTEST_SKIP() << "a wrapper keeps the descriptor limit to itself";
  const Bytes old_container = make_container(lip_bytes(2), riff_bytes(20));
  auto run_with_limit = [&](int limit, const std::vector<std::string>& names,
                            RunResult* result) {
    TempDir dir;
    for (std::size_t i = 0; i < names.size(); ++i) {
      put(dir / "sounds" / (names[i] + ".fuz"), old_container);
      put(dir / "edited" / (names[i] + ".xwm"), riff_bytes(30, i % 7));
    }
    RunOptions options;
    options.wrapper = {"sh", "-c",
                       "ulimit -n " + std::to_string(limit) + " && exec \"$@\"",
                       "sh"};
    *result = run_tool(dir.path(), {"-i", "sounds", "edited"}, options);
    // Under the lowest limits not even errors.log can be opened.
    std::string log =
        fs::exists(dir / "errors.log") ? read_log(dir.path()) : "";
    for (std::size_t i = 0; i < names.size() && result->status == 0; ++i)
      EXPECT_EQ(read_file(dir / "sounds" / (names[i] + ".fuz")),
                make_container(lip_bytes(2), riff_bytes(30, i % 7)))
          << names[i];
    return log;
  };
  struct Case {
    const char* name;
    std::vector<std::string> before;  // waiting in the batch
    std::string last;                 // done alone at the lowest limit
  } cases[] = {
      {"one folder, one before", {"c1000"}, "c1001"},
      {"one folder, two before", {"c1000", "c1001"}, "c1002"},
      {"a deep container after shallow ones",
       {"a/a1", "a/a2", "a/a3", "a/a4", "a/a5", "a/a6", "a/a7", "a/a8"},
       "a/b/c/d/e/f/v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int lowest = 0;
    for (int limit = 4; limit <= 64 && lowest == 0; ++limit) {
      RunResult alone;
      run_with_limit(limit, {c.last}, &alone);
      if (alone.status == 0) lowest = limit;
    }
    ASSERT_NE(lowest, 0) << "no limit up to 64 lets one container be done";
    SCOPED_TRACE("under a limit of " + std::to_string(lowest));
    std::vector<std::string> names = c.before;
    names.push_back(c.last);
    RunResult result;
    std::string log = run_with_limit(lowest, names, &result);
    EXPECT_EQ(result.status, 0) << log;
    EXPECT_EQ(result.out, summary(static_cast<int>(names.size()), 0));
  }
}

// A second stop signal while the first one's cleanup is under way, both
// sent to the process as kill sends them, while a batch is being flushed on
// several threads: the run still ends with every temporary file removed and
// every container as it was. The tool is held at each thread's first flush
// and at its first removal, the cleanup's, and each time sent SIGTERM: the
// first lands while the batch is flushed, a later one while the cleanup is
// under way.
TEST(TreeBatch, ASecondSignalDuringTheCleanupLeavesNoTemporaryFile) {
  SKIP_WITHOUT_STRACE();
  TempDir dir;
  const Bytes old_container = make_container(lip_bytes(2), riff_bytes(20));
  const Names names = {"a", "b", "c", "d", "e", "f"};
  for (const std::string& name : names) {
    put(dir / "t" / (name + ".fuz"), old_container);
    put(dir / "x" / (name + ".xwm"), riff_bytes(30, 1));
  }
  RunOptions options;
  options.stop_at = StopAt{"fsync,unlinkat", 1, {}, {}, SIGTERM};
  RunResult result = run_tool(dir.path(), {"-i", "t", "x"}, options);
  EXPECT_NE(result.status, 0);
  for (const std::string& name : names)
    EXPECT_EQ(read_file(dir / "t" / (name + ".fuz")), old_container) << name;
  Names left;
  for (const std::string& name : names) left.push_back(name + ".fuz");
  EXPECT_EQ(list_dir(dir / "t"), left);
}

// Ctrl-C while a container of the tree is being replaced: the run ends by
// the signal, the container before it is old or new (replacements finish
// in batches), the one in flight and those after it are as they were, and
// no temporary file stays, in any folder.
TEST(Tree, InterruptedRunKeepsWhatWasDone) {
  TempDir dir;
  Bytes old_container = make_container(lip_bytes(4), riff_bytes(30));
  RunOptions options;
  // The signal lands as the second container's audio is copied: with
  // strace at its second read, in the tool's own order (the audio takes
  // two rounds of the copy, so that the read is in mid-copy whether or not
  // its first bytes were read apart before). Where strace cannot run the
  // tool (under valgrind or a sanitizer) it lands once the second
  // container's temporary file appears (the first lies in a sub-folder,
  // which is not watched), and the audio is large enough for the copy to
  // be still going on.
  bool ordered = why_no_strace().empty();
  std::size_t audio =
      ordered ? (std::size_t{2} << 20) + 100 : std::size_t{64} << 20;
  put(dir / "a" / "first.fuz", old_container);
  put(dir / "a" / "first.xwm", riff_bytes(40, 1));
  put(dir / "b.fuz", old_container);
  put(dir / "b.xwm", riff_bytes(audio, 2));
  put(dir / "c.fuz", old_container);
  put(dir / "c.xwm", riff_bytes(41, 3));
  if (ordered) {
    options.wrapper = strace_injecting(
        "inject=read,pread64,readv,preadv,copy_file_range,sendfile,splice:"
        "signal=SIGINT:when=2");
    options.wrapper.insert(options.wrapper.end(),
                           {"-P", fs::canonical(dir / "b.xwm").string()});
  } else {
    options.signal_on_temp_file = SIGINT;
  }
  RunResult result;
  // A run that the signal raced and that finished first gets another try.
  for (int attempt = 0; attempt < (ordered ? 1 : 5); ++attempt) {
    result = run_tool(dir.path(), {"-i", ".", "."}, options);
    if (result.status != 0) break;
    put(dir / "b.fuz", old_container);
    put(dir / "c.fuz", old_container);
  }
  EXPECT_TRUE(result.signal == SIGINT || result.status == 128 + SIGINT)
      << "status " << result.status << " " << result.err;
  EXPECT_EQ(result.out, "");
  Bytes first = read_file(dir / "a" / "first.fuz");
  EXPECT_TRUE(first == old_container ||
              first == make_container(lip_bytes(4), riff_bytes(40, 1)));
  EXPECT_EQ(read_file(dir / "b.fuz"), old_container);
  EXPECT_EQ(read_file(dir / "c.fuz"), old_container);
  EXPECT_EQ(list_dir(dir / "a"), (Names{"first.fuz", "first.xwm"}));
  EXPECT_EQ(list_dir(dir.path()),
            (Names{"a", "b.fuz", "b.xwm", "c.fuz", "c.xwm", "errors.log"}));
  EXPECT_EQ(read_log(dir.path()), "");
}

// A signal that lands while a container is renamed into place waits until
// that container is written down: a folder run then ends by it, the
// container's message on standard error or its entry in the log first. A
// single container's run ends as what it did.
TEST(Tree, ASignalAtARenameWaitsForThatContainersMessage) {
  SKIP_WITHOUT_STRACE();
  const Bytes old_container = make_container({}, riff_bytes(30));
  const Bytes rebuilt = make_container({}, riff_bytes(40, 1));
  struct Case {
    std::vector<std::string> args;
    const char* fault;  // besides the signal at the first rename
    int signal;         // 0: the run ends with status 0
    std::string log;
    std::string err;
  };
  const std::string no_lip =
      system_entry("unable to open file for reading", under("t", "a.lip"),
                   error_text(ENOENT));
  const Case cases[] = {
      // A folder run notes no lip file where nothing is lost.
      {{"-i", "t", "t", "/l"}, nullptr, SIGINT, "", ""},
      // The folder cannot be flushed after the rename: a failed container.
      {{"-i", "t", "t"},
       "inject=fsync:error=EIO:when=2",
       SIGINT,
       system_entry("unable to replace file", under("t", "a.fuz"),
                    error_text(EIO)),
       ""},
      {{"-i", under("t", "a.fuz"), under("t", "a.xwm"), "/l"},
       nullptr,
       0,
       "",
       no_lip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() == 4 ? c.args[1] + " /l" : c.args[1]);
    TempDir dir;
    put(dir / "t" / "a.fuz", old_container);
    put(dir / "t" / "a.xwm", riff_bytes(40, 1));
    RunOptions options;
    options.wrapper = {
        "strace", "-qq",
        "-o",     "/dev/null",
        "-e",     "inject=rename,renameat,renameat2:signal=SIGINT:when=1"};
    if (c.fault) options.wrapper.insert(options.wrapper.end(), {"-e", c.fault});
    RunResult result = run_tool(dir.path(), c.args, options);
    if (c.signal != 0) {
      EXPECT_TRUE(result.signal == c.signal || result.status == 128 + c.signal)
          << result.status << " " << result.signal;
      EXPECT_EQ(result.out, "");
    } else {
      EXPECT_EQ(result.status, 0);
    }
    EXPECT_EQ(read_log(dir.path()), c.log);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(read_file(dir / "t" / "a.fuz"), rebuilt);
  }
}
#endif

// The round trip keeps a container's own letter case: the audio taken out
// of Two.FUZ as Two.xwm goes back into Two.FUZ, with or without /l, and no
// Two.fuz appears beside it.
TEST(TreeRoundTrip, AContainerInCapitalsGetsItsAudioBack) {
  if (!kHasLinksAndModes)
    GTEST_SKIP() << "names differing only in case are one name on Windows";
  TempDir dir;
  fs::path t = dir / "t";
  put(t / "Two.FUZ", make_container(lip_bytes(6), riff_bytes(30)));
  for (const char* option : {"", "/l"}) {
    SCOPED_TRACE(*option ? option : "without /l");
    ASSERT_EQ(run_tool(dir.path(), {"-e", "t", "/l"}).status, 0)
        << read_log(dir.path());
    put(t / "Two.xwm", riff_bytes(50, 9));
    std::vector<std::string> args = {"-i", "t", "t"};
    if (*option) args.push_back(option);
    RunResult result = run_tool(dir.path(), args);
    EXPECT_EQ(result.status, 0) << read_log(dir.path());
    EXPECT_EQ(result.out, "1 container done, 0 failed\n");
    EXPECT_EQ(read_file(t / "Two.FUZ"),
              make_container(lip_bytes(6), riff_bytes(50, 9)));
    EXPECT_EQ(list_dir(t),
              (std::vector<std::string>{"Two.FUZ", "Two.lip", "Two.xwm"}));
  }
}

// The round trip with /l: the containers that hold no lip data got no lip
// file, and come back without a note for each; a lip file that is there and
// cannot be read is still told on standard error.
TEST(TreeRoundTrip, ContainersWithoutLipDataComeBackWithoutANote) {
  TempDir dir;
  fs::path t = dir / "t";
  put(t / "with.fuz", make_container(lip_bytes(6), riff_bytes(30)));
  put(t / "without.fuz", make_container({}, riff_bytes(31, 1)));
  put(t / "sub" / "without2.fuz", make_container({}, riff_bytes(32, 2)));
  ASSERT_EQ(run_tool(dir.path(), {"-e", "t", "/l"}).status, 0)
      << read_log(dir.path());
  ASSERT_FALSE(fs::exists(t / "without.lip"));
  RunResult result = run_tool(dir.path(), {"-i", "t", "t", "/l"});
  EXPECT_EQ(result.status, 0) << read_log(dir.path());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "3 containers done, 0 failed\n");
  EXPECT_EQ(read_file(t / "without.fuz"),
            make_container({}, riff_bytes(31, 1)));
  EXPECT_EQ(read_file(t / "with.fuz"),
            make_container(lip_bytes(6), riff_bytes(30)));
  if (!kHasLinksAndModes) return;
  // Run as an ordinary user, for whom a lip file without read permission
  // cannot be read; everything else is open to that user.
  write_file(t / "without.lip", lip_bytes(2));
  fs::permissions(dir.path(), fs::perms::all);
  for (const fs::directory_entry& e :
       fs::recursive_directory_iterator(dir.path()))
    fs::permissions(e.path(),
                    e.is_directory() ? fs::perms::all : fs::perms(0666));
  fs::permissions(t / "without.lip", fs::perms(0200));
  RunOptions options;
  options.unprivileged = true;
  result = run_tool(dir.path(), {"-i", "t", "t", "/l"}, options);
  EXPECT_EQ(result.status, 0) << read_log(dir.path());
  EXPECT_EQ(result.err,
            system_entry("unable to open file for reading",
                         under("t", "without.lip"), error_text(EACCES)));
}

}  // namespace
