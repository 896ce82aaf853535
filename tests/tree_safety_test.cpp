// A folder run over a tree that someone else can change: nothing outside the
// tree is ever read or written, whatever is linked, renamed or swapped in it
// before or during the run, and one container of a run never harms another
// or the error log. The races are made certain with strace, which holds the
// tool at a chosen call while another user's process changes the tree.
//
// Links, FIFOs, other users and strace are POSIX matters: on Windows this
// file holds no test.
#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

const char kLinkText[] =
    "it is a symbolic link, which a folder run does not follow";
const char kNotRegular[] = "it is not a regular file";
const char kStandardError[] = "standard error";

// A command line as a user types it.
Args words(const std::string& line) {
  std::istringstream in(line);
  Args args;
  for (std::string word; in >> word;) args.push_back(word);
  return args;
}

void put(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
}

// Its header promises a lip block of 255 bytes; two follow.
const Bytes kDamaged =
    concat({bytes_of("FUZE"), {1, 0, 0, 0, 0xff, 0, 0, 0}, {1, 2}});

std::string damaged_entry(const std::string& path) {
  return entry("fuz file is damaged (its lip block runs past its end): " +
               path);
}

// Every name under `root`, links not followed, with what it holds.
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot(const fs::path& root) {
  Snapshot all;
  if (!fs::exists(root)) return all;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    std::string& what = all[fs::relative(e.path(), root).generic_string()];
    if (e.is_symlink()) {
      what = "link to " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      Bytes bytes = read_file(e.path());
      what = "file " + std::string(bytes.begin(), bytes.end());
    } else {
      what = e.is_directory() ? "folder" : "special file";
    }
  }
  return all;
}

// The names that differ, for a failure message.
std::string differences(const Snapshot& a, const Snapshot& b) {
  std::string names;
  for (const auto* s : {&a, &b})
    for (const auto& [name, what] : *s) {
      const Snapshot& other = s == &a ? b : a;
      auto found = other.find(name);
      if (found == other.end() || (s == &a && found->second != what))
        names += name + "\n";
    }
  return names;
}

// The folder beside every tree of a test, which a run must never reach.
// secret.fuz stands for a container only root may read.
fs::path make_outside(const fs::path& dir) {
  fs::path outside = dir / "outside";
  put(outside / "x.fuz", make_container(lip_bytes(4), riff_bytes(30, 9)));
  put(outside / "x.xwm", riff_bytes(33, 8));
  put(outside / "x.lip", lip_bytes(6));
  put(outside / "secret.fuz", make_container({}, riff_bytes(20, 7)));
  fs::permissions(outside / "secret.fuz", fs::perms::owner_read);
  return outside;
}

int watch_folder(const fs::path& folder, std::uint32_t mask, int flags) {
  int watch = inotify_init1(IN_CLOEXEC | flags);
  if (watch < 0 || inotify_add_watch(watch, folder.c_str(), mask) < 0)
    throw std::runtime_error("cannot watch " + folder.string());
  return watch;
}

// Every event of a folder and the files in it from now on: an open, a read,
// a write or a new name, as the system reports them.
class Watch {
 public:
  explicit Watch(const fs::path& folder)
      : fd_(watch_folder(folder, IN_ALL_EVENTS, IN_NONBLOCK)) {}
  ~Watch() { close(fd_); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  // One line per event so far; empty when nothing happened.
  std::string events() {
    std::string lines;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t length; (length = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        lines += std::string(event->len ? event->name : ".") + " event " +
                 std::to_string(event->mask) + "\n";
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return lines;
  }

 private:
  int fd_;
};

// What another user's program does to the tree while the tool is stopped:
// renames `folder` to "moved" beside it and puts a link to `target` in its
// place.
bool swap_for_link(const fs::path& folder, const fs::path& target) {
  return as_unprivileged_user([&folder, &target] {
    return rename(folder.c_str(), (folder.parent_path() / "moved").c_str()) ==
               0 &&
           symlink(target.c_str(), folder.c_str()) == 0;
  });
}

struct MaybeFailure {
  std::string log;
  std::string out;
  int status;
};

// The tree of the race below, owned by the user who swaps its folder t/zzz:
// a container beside that folder and one in it, with their lip files and,
// for -i, new audio in the tree walked.
void lay_out_race_tree(const fs::path& dir, const Args& args) {
  fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add);
  fs::path t = dir / "t";
  put(t / "aaa.fuz", make_container(lip_bytes(3), riff_bytes(40)));
  put(t / "aaa.lip", lip_bytes(3));
  put(t / "zzz" / "x.fuz", make_container(lip_bytes(5), riff_bytes(50, 1)));
  put(t / "zzz" / "x.lip", lip_bytes(5));
  if (args[0] == "-i") {
    fs::path walked = dir / args[2];
    put(walked / "aaa.xwm", riff_bytes(60, 2));
    put(walked / "zzz" / "x.xwm", riff_bytes(70, 3));
  }
  std::string user = std::to_string(unprivileged_uid());
  if (getuid() == 0) {
    std::string chown =
        "chown -hR " + user + ":" + user + " '" + t.string() + "'";
    if (std::system(chown.c_str()) != 0)
      throw std::runtime_error("cannot give the tree to user " + user);
  }
}

// Where the tool is held while t/zzz is swapped: after the tree was listed
// (at its first call naming the first container's output), or while t/zzz
// itself is being listed (at its first listing call).
StopAt swap_point(const fs::path& t, const Args& args, bool during_listing) {
  if (during_listing)
    return StopAt{"getdents64", 1, {(t / "zzz").string()}, {}};
  std::string trigger = args[0] == "-e" ? "aaa.xwm" : "aaa.fuz";
  StopAt stop{"%file", 1, {trigger}, {}};
  // A name that exists when strace starts would also stop a call on a
  // descriptor of that file.
  if (args[0] == "-e") stop.paths.push_back("t/" + trigger);
  return stop;
}

// t/zzz is swapped for a link to a folder outside while the tool, run by
// root over a tree another user owns, is stopped after the tree was listed
// or while t/zzz is being listed.
TEST(TreeRace, AFolderSwappedForALinkIsNeverEntered) {
  SKIP_WITHOUT_STRACE();
  const MaybeFailure not_read{
      system_entry("unable to read folder", "t/zzz", kLinkText),
      summary(1, 0, 1), 1};
  // On the container side, looked at only once the other tree is listed: a
  // link like any other.
  const MaybeFailure left_alone{"", summary(1, 0, 0, 1), 0};
  const struct {
    const char* command;
    bool during_listing;
    std::vector<MaybeFailure> outcomes;  // any when empty
  } cases[] = {
      {"-e t /l", false, {not_read}},
      {"-i t t", false, {not_read}},
      // The swapped folder is on the container side: never walked.
      {"-i t x /l", false, {left_alone}},
      {"-e t /l", true, {}},
      {"-i t t", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) +
                 (c.during_listing ? ", during the listing" : ", after it"));
    const Args args = words(c.command);
    TempDir dir;
    fs::path outside = make_outside(dir.path());
    fs::path t = dir / "t";
    lay_out_race_tree(dir.path(), args);
    Snapshot outside_before = snapshot(outside);
    Snapshot folder_before = snapshot(t / "zzz");
    RunOptions options;
    options.stop_at = swap_point(t, args, c.during_listing);
    bool swapped = false;
    options.stop_at->while_stopped = [&swapped, &t, &outside] {
      swapped = swap_for_link(t / "zzz", outside);
    };
    Watch watch(outside);
    RunResult result = run_tool(dir.path(), args, options);
    ASSERT_TRUE(swapped) << "t/zzz was not swapped while the tool ran\n"
                         << result.err;
    EXPECT_EQ(watch.events(), "") << "the outside folder was reached";
    EXPECT_EQ(snapshot(outside), outside_before);
    std::string log = read_log(dir.path());
    bool expected =
        c.outcomes.empty() && result.status >= 0 && result.status <= 1;
    for (const MaybeFailure& o : c.outcomes)
      expected |=
          log == o.log && result.out == o.out && result.status == o.status;
    EXPECT_TRUE(expected) << "log:\n"
                          << log << "output: " << result.out << "status "
                          << result.status << "\n"
                          << result.err;
    // Nothing of the folder was touched under its new name either.
    if (!c.outcomes.empty()) {
      EXPECT_EQ(snapshot(t / "moved"), folder_before);
    }
  }
}

// A table row of the tests below: the files it puts in the run's folder,
// the command, what the run reports, and what else it must leave (given
// the tree t as it was before the run).
using Check = std::function<void(const fs::path& dir, const Snapshot& t)>;
std::string as_text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

struct Case {
  const char* name;
  std::function<void(const fs::path& dir)> setup;
  const char* command;
  std::string log;
  std::string err;
  std::string out;
  int status;
  Check check = nullptr;
};

const Check kTreeKept = [](const fs::path& dir, const Snapshot& before) {
  Snapshot after = snapshot(dir / "t");
  EXPECT_TRUE(after == before) << differences(before, after);
};

Check file_is(const std::string& path, const Bytes& bytes,
              const Check& more = nullptr) {
  return [=](const fs::path& dir, const Snapshot& before) {
    EXPECT_EQ(read_file(dir / path), bytes) << path;
    if (more) more(dir, before);
  };
}

// Whatever the row, nothing outside is reached.
void expect_run(const Case& c, const RunOptions& options = {}) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  fs::path outside = make_outside(dir.path());
  c.setup(dir.path());
  Snapshot outside_before = snapshot(outside);
  Snapshot tree_before = snapshot(dir / "t");
  Watch watch(outside);
  RunResult result = run_tool(dir.path(), words(c.command), options);
  EXPECT_EQ(watch.events(), "") << "the outside folder was reached";
  EXPECT_EQ(snapshot(outside), outside_before);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(read_log(dir.path()), c.log);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.out, c.out);
  try {  // a missing output ends this row only
    if (c.check) c.check(dir.path(), tree_before);
  } catch (const std::exception& missing) {
    ADD_FAILURE() << missing.what();
  }
}

// Links out of the tree or to another container of it, met without any
// race: the tree stays as it was and nothing outside is opened.
TEST(TreeLinks, NothingOutsideTheTreeIsReadOrWritten) {
  const Bytes small = make_container(lip_bytes(2), riff_bytes(20));
  auto linked_folder = [](const fs::path& dir) {
    fs::create_directories(dir / "t");
    fs::create_directory_symlink("../outside", dir / "t" / "sub");
    // Two files under the one link: the link is what is counted, once.
    put(dir / "x" / "sub" / "x.xwm", riff_bytes(40, 5));
    put(dir / "x" / "sub" / "y.xwm", riff_bytes(44, 6));
  };
  auto linked_output = [small](const fs::path& dir) {
    put(dir / "t" / "x.fuz", small);
    fs::create_symlink("../outside/x.xwm", dir / "t" / "x.xwm");
  };
  // The lip output a link, beside an earlier audio file: refused before the
  // audio is written over.
  auto linked_lip_output = [small](const fs::path& dir) {
    put(dir / "t" / "x.fuz", small);
    put(dir / "t" / "x.xwm", riff_bytes(11, 7));
    fs::create_symlink("../outside/x.lip", dir / "t" / "x.lip");
  };
  auto linked_secret = [](const fs::path& dir) {
    fs::create_directories(dir / "t");
    fs::create_symlink("../outside/secret.fuz", dir / "t" / "z.fuz");
  };
  auto linked_inside = [small](const fs::path& dir) {
    put(dir / "t" / "real.fuz", small);
    fs::create_symlink("real.fuz", dir / "t" / "c.fuz");
    put(dir / "x" / "c.xwm", riff_bytes(30, 1));
  };
  // The lip file's link is refused whether or not the container holds lip
  // data that a rebuild without it would lose.
  auto linked_lip = [](const Bytes& container) {
    return [container](const fs::path& dir) {
      put(dir / "t" / "a.fuz", container);
      fs::create_symlink("../outside/x.lip", dir / "t" / "a.lip");
      put(dir / "x" / "a.xwm", riff_bytes(30, 1));
    };
  };
  const std::string one_link = summary(0, 0, 0, 1);
  const Case cases[] = {
      {"a folder on the container side", linked_folder, "-i t x", "", "",
       one_link, 0, kTreeKept},
      {"the same, rebuilt", linked_folder, "-i t x /l", "", "", one_link, 0,
       kTreeKept},
      {"an output", linked_output, "-e t",
       system_entry("unable to open file for writing", "t/x.xwm", kLinkText),
       "", summary(0, 1), 1, kTreeKept},
      // The audio is written before the lip file's name is looked at.
      {"a lip output", linked_lip_output, "-e t /l",
       system_entry("unable to open file for writing", "t/x.lip", kLinkText),
       "", summary(0, 1), 1, file_is("t/x.xwm", riff_bytes(20))},
      {"a container only root may read", linked_secret, "-e t /l", "", "",
       one_link, 0, kTreeKept},
      {"a container of the tree", linked_inside, "-i t x", "", "", one_link, 0,
       kTreeKept},
      {"a lip file", linked_lip(small), "-i t x /l",
       system_entry("unable to open file for reading", "t/a.lip", kLinkText),
       "", summary(0, 1), 1, kTreeKept},
      {"a lip file, the container without lip data",
       linked_lip(make_container({}, riff_bytes(20))), "-i t x /l",
       system_entry("unable to open file for reading", "t/a.lip", kLinkText),
       "", summary(0, 1), 1, kTreeKept},
  };
  for (const Case& c : cases) expect_run(c);
}

// Whether this run may mount a file on another (root, with the right to).
bool may_bind_mount() {
  if (getuid() != 0) return false;
  TempDir dir;
  write_file(dir / "a", {});
  write_file(dir / "b", {});
  if (mount((dir / "a").c_str(), (dir / "b").c_str(), nullptr, MS_BIND,
            nullptr) != 0)
    return false;
  return umount2((dir / "b").c_str(), MNT_DETACH) == 0;
}

// The fixtures of the test below: errors.log made one of the run's files.
const Bytes kLogB = make_container(lip_bytes(3), riff_bytes(40, 1));
const char kEarlier[] = "earlier entry\n";

void log_is_b(const fs::path& dir) {
  put(dir / "t" / "a.fuz", kDamaged);
  put(dir / "t" / "b.fuz", kLogB);
  fs::create_symlink("t/b.fuz", dir / "errors.log");
}

// New audio for both containers, beside them or in the tree x.
void log_is_b_new_audio_in(const fs::path& dir, const char* folder) {
  log_is_b(dir);
  put(dir / folder / "a.xwm", riff_bytes(50, 2));
  put(dir / folder / "b.xwm", riff_bytes(60, 3));
}

void output_is_log(const fs::path& dir) {
  put(dir / "t" / "a.fuz", make_container({}, riff_bytes(20)));
  put(dir / "t" / "b.fuz", make_container({}, riff_bytes(30, 4)));
  put(dir / "errors.log", bytes_of(kEarlier));
  fs::create_hard_link(dir / "errors.log", dir / "t" / "a.xwm");
}

// The lip output of a container, with lip data, a hard link to the log,
// and a damaged container after it whose entry must not go there either.
void lip_output_is_log(const fs::path& dir) {
  put(dir / "t" / "a.fuz", make_container(lip_bytes(3), riff_bytes(20)));
  put(dir / "t" / "b.fuz", kDamaged);
  put(dir / "errors.log", bytes_of(kEarlier));
  fs::create_hard_link(dir / "errors.log", dir / "t" / "a.lip");
}

// The single form's output a symbolic or a hard link to the log.
void single_output_is_log(const fs::path& dir, bool hard) {
  put(dir / "voice.fuz", make_container({}, riff_bytes(20)));
  put(dir / "errors.log", bytes_of(kEarlier));
  if (hard)
    fs::create_hard_link(dir / "errors.log", dir / "voice.xwm");
  else
    fs::create_symlink("errors.log", dir / "voice.xwm");
}

// A container given by a link to the log, and an output linked to a log
// the run itself makes: the log is never replaced, and no link of the
// user's goes.
void container_is_log(const fs::path& dir) {
  put(dir / "errors.log", bytes_of(kEarlier));
  fs::create_symlink("errors.log", dir / "voice.fuz");
  put(dir / "voice.xwm", riff_bytes(20));
}

void link_to_a_new_log(const fs::path& dir) {
  put(dir / "voice.fuz", make_container({}, riff_bytes(20)));
  fs::create_symlink("errors.log", dir / "voice.xwm");
}

void link_kept(const fs::path& dir, const Snapshot&) {
  EXPECT_TRUE(fs::is_symlink(dir / "voice.xwm"));
  EXPECT_EQ(read_file(dir / "voice.xwm"), riff_bytes(20));
}

// The log mounted on an output: the tree's listing names another file
// there, and only the open output is found to be the log. That one entry
// goes to standard error; the next container's goes to the log.
void log_mounted_on_output(const fs::path& dir) {
  put(dir / "t" / "a.fuz", make_container({}, riff_bytes(20)));
  put(dir / "t" / "a.xwm", {});
  put(dir / "t" / "b.fuz", kDamaged);
  put(dir / "errors.log", bytes_of(kEarlier));
  if (mount((dir / "errors.log").c_str(), (dir / "t" / "a.xwm").c_str(),
            nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error("cannot mount the log on an output");
}

void unmount_output(const fs::path& dir, const Snapshot&) {
  EXPECT_EQ(umount2((dir / "t" / "a.xwm").c_str(), MNT_DETACH), 0);
}

// errors.log that is one of the run's files, in a tree or in the single
// form: no entry ever goes into it.
TEST(TreeLog, TheErrorLogIsNeverWrittenAsAFileOfTheRun) {
  const std::string earlier = kEarlier;
  const std::string see_err = summary(1, 1, 0, 0, kStandardError);
  const std::string overwrite = "output file would overwrite the error log: ";
  std::vector<Case> cases = {
      {"-e, the log a link to a container", log_is_b, "-e t", as_text(kLogB),
       damaged_entry("t/a.fuz"), see_err, 1,
       file_is("t/b.xwm", riff_bytes(40, 1))},
      // The log's opening made the container it leads to, which the listing
      // then found: it stays, an empty file worked on as any other.
      {"-e, the log a link to a container it made",
       [](const fs::path& d) {
         put(d / "t" / "a.fuz", kDamaged);
         fs::create_symlink("t/b.fuz", d / "errors.log");
       },
       "-e t", "",
       damaged_entry("t/a.fuz") + entry("file is not FUZE format: t/b.fuz"),
       summary(0, 2, 0, 0, kStandardError), 1, file_is("t/b.fuz", {})},
      // A container that is the log is an output that is the log: it fails
      // and is left as it was, holding no entry.
      {"-i, the log a link to a container",
       [](const fs::path& d) { log_is_b_new_audio_in(d, "t"); }, "-i t t",
       as_text(kLogB), damaged_entry("t/a.fuz") + entry(overwrite + "t/b.fuz"),
       summary(0, 2, 0, 0, kStandardError), 1},
      {"-i from another tree, the log a link to a container",
       [](const fs::path& d) { log_is_b_new_audio_in(d, "x"); }, "-i t x",
       as_text(kLogB), damaged_entry("t/a.fuz") + entry(overwrite + "t/b.fuz"),
       summary(0, 2, 0, 0, kStandardError), 1},
      {"-e, an output a hard link to the log", output_is_log, "-e t", earlier,
       entry(overwrite + "t/a.xwm"), see_err, 1,
       file_is("t/b.xwm", riff_bytes(30, 4))},
      {"-e /l, a lip output a hard link to the log", lip_output_is_log,
       "-e t /l", earlier,
       entry(overwrite + "t/a.lip") + damaged_entry("t/b.fuz"),
       summary(0, 2, 0, 0, kStandardError), 1},
      {"single form, the output a link to the log",
       [](const fs::path& d) { single_output_is_log(d, false); },
       "-e voice.fuz", earlier, entry(overwrite + "voice.xwm"), "", 1},
      {"single form, the output a hard link to the log",
       [](const fs::path& d) { single_output_is_log(d, true); }, "-e voice.fuz",
       earlier, entry(overwrite + "voice.xwm"), "", 1},
      // Without a lip file only a container is rebuilt, and the log is
      // none.
      {"single form, -i /l into a container that is a link to the log",
       container_is_log, "-i voice.fuz voice.xwm /l", earlier,
       entry("file is not FUZE format: voice.fuz"), "", 1},
      {"single form, -i /l with a lip file into a link to the log",
       [](const fs::path& d) {
         container_is_log(d);
         put(d / "voice.lip", lip_bytes(4));
       },
       "-i voice.fuz voice.xwm /l", earlier, entry(overwrite + "voice.fuz"), "",
       1},
      // The log the run made went again; the audio then went where the
      // user's link leads.
      {"single form, the output a link to a log the run makes",
       link_to_a_new_log, "-e voice.fuz", as_text(riff_bytes(20)), "", "", 0,
       link_kept},
  };
  if (may_bind_mount())
    cases.push_back(
        {"-e, an output the log is mounted on", log_mounted_on_output, "-e t",
         earlier + damaged_entry("t/b.fuz"), entry(overwrite + "t/a.xwm"),
         summary(0, 2, 0, 0, kStandardError), 1, unmount_output});
  for (const Case& c : cases) expect_run(c);
}

// The fixtures of the test below: two containers, and what one of them
// does to the other's outputs.
const Bytes kUpper = make_container(lip_bytes(3), riff_bytes(30, 1));
const Bytes kLower = make_container(lip_bytes(5), riff_bytes(40, 2));

void fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  if (mkfifo(path.c_str(), 0666) != 0)
    throw std::runtime_error("cannot make a FIFO");
}

void both_cases(const fs::path& dir) {
  put(dir / "t" / "s.FUZ", kUpper);
  put(dir / "t" / "s.fuz", kLower);
}

void both_xwm_cases(const fs::path& dir) {
  put(dir / "t" / "s.fuz", kLower);
  put(dir / "x" / "s.XWM", riff_bytes(50, 3));
  put(dir / "x" / "s.xwm", riff_bytes(60, 4));
}

void both_xwm_cases_lip(const fs::path& dir) {
  both_xwm_cases(dir);
  put(dir / "t" / "s.lip", lip_bytes(7));
}

// An output that is another name of another container of the tree.
void hard_linked_output(const fs::path& dir) {
  put(dir / "t" / "a.fuz", kUpper);
  put(dir / "t" / "b.fuz", kLower);
  fs::create_hard_link(dir / "t" / "b.fuz", dir / "t" / "a.xwm");
}

void fifo_output(const fs::path& dir) {
  put(dir / "t" / "a.fuz", kUpper);
  fifo(dir / "t" / "a.xwm");
  put(dir / "t" / "b.fuz", kLower);
}

void fifo_lip(const fs::path& dir) {
  put(dir / "t" / "a.fuz", kUpper);
  fifo(dir / "t" / "a.lip");
  put(dir / "t" / "b.fuz", kLower);
  put(dir / "t" / "b.lip", lip_bytes(7));
  put(dir / "x" / "a.xwm", riff_bytes(50, 3));
  put(dir / "x" / "b.xwm", riff_bytes(60, 4));
}

// Two containers whose outputs are one file, and FIFOs where an output or a
// lip file is: the run goes on and only the container concerned fails. A
// run that hangs is ended, and fails.
TEST(TreeOutputs, OneContainerNeverHarmsAnother) {
  // Someone reads it: the FIFO opens at once, and what was opened is
  // refused before anything is written into it.
  int reader = -1;
  auto read_fifo_output = [&](const fs::path& dir) {
    fifo_output(dir);
    reader =
        open((dir / "t" / "a.xwm").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0) throw std::runtime_error("cannot read the FIFO");
  };
  auto nothing_sent = [&](const fs::path& dir, const Snapshot& before) {
    char byte;
    EXPECT_LE(read(reader, &byte, 1), 0) << "audio went into the FIFO";
    close(reader);
    file_is("t/b.xwm", riff_bytes(40, 2))(dir, before);
  };
  const std::string written = "output file was already written by this run: ";
  const Case cases[] = {
      {"-e, s.FUZ and s.fuz", both_cases, "-e t /l", entry(written + "t/s.xwm"),
       "", summary(1, 1), 1,
       file_is("t/s.xwm", riff_bytes(30, 1), file_is("t/s.lip", lip_bytes(3)))},
      {"-i, s.XWM and s.xwm", both_xwm_cases, "-i t x",
       entry(written + "t/s.fuz"), "", summary(1, 1), 1,
       file_is("t/s.fuz", make_container(lip_bytes(5), riff_bytes(50, 3)))},
      {"-i /l, s.XWM and s.xwm", both_xwm_cases_lip, "-i t x /l",
       entry(written + "t/s.fuz"), "", summary(1, 1), 1,
       file_is("t/s.fuz", make_container(lip_bytes(7), riff_bytes(50, 3)))},
      {"-e, an output hard-linked to another container", hard_linked_output,
       "-e t",
       system_entry("unable to open file for writing", "t/a.xwm",
                    "it has other names (hard links), which a folder run does "
                    "not write through"),
       "", summary(1, 1), 1,
       file_is("t/b.fuz", kLower, file_is("t/b.xwm", riff_bytes(40, 2)))},
      {"-e, a FIFO nobody reads at an output", fifo_output, "-e t",
       system_entry("unable to open file for writing", "t/a.xwm", kNotRegular),
       "", summary(1, 1), 1, file_is("t/b.xwm", riff_bytes(40, 2))},
      {"-e, a FIFO someone reads at an output", read_fifo_output, "-e t",
       system_entry("unable to open file for writing", "t/a.xwm", kNotRegular),
       "", summary(1, 1), 1, nothing_sent},
      // Opened without waiting, found to be no file, and refused: as any
      // input that is no regular file.
      {"-i /l, a FIFO nobody writes at a lip file", fifo_lip, "-i t x /l",
       system_entry("unable to read file", "t/a.lip", kNotRegular), "",
       summary(1, 1), 1,
       file_is("t/a.fuz", kUpper,
               file_is("t/b.fuz",
                       make_container(lip_bytes(7), riff_bytes(60, 4))))},
  };
  RunOptions options;
  options.wrapper = {"timeout", "-s", "KILL", "30"};
  for (const Case& c : cases) expect_run(c, options);
}

// A pipe or a device at a name that a folder run reads or writes is looked
// at before it is opened, on either side of -i: a tape rewinds when it is
// opened, and a pipe's other end sees the open. Its container fails alone.
TEST(TreeSpecialFiles, AreNeverOpened) {
  struct Case {
    const char* name;
    const char* special;  // what is a pipe (or a device)
    bool device;
    bool a_lip;  // t/a.lip is there (t/b.lip always is)
    const char* command;
    std::string log;
    bool a_holds_lip_data = true;
  } cases[] = {
      {"a container, -i", "t/a.fuz", false, true, "-i t x",
       system_entry("unable to read file", "t/a.fuz", kNotRegular)},
      {"a container, -i /l", "t/a.fuz", false, true, "-i t x /l",
       system_entry("unable to create file", "t/a.fuz", error_text(EINVAL))},
      {"a container, -i /l without its lip file", "t/a.fuz", false, false,
       "-i t x /l",
       system_entry("unable to open file for reading", "t/a.lip",
                    error_text(ENOENT))},
      {"a lip file, -i /l", "t/a.lip", false, true, "-i t x /l",
       system_entry("unable to read file", "t/a.lip", kNotRegular)},
      // Refused for what it is, not for the lip data a rebuild would lose.
      {"a lip file, -i /l, the container without lip data", "t/a.lip", false,
       true, "-i t x /l",
       system_entry("unable to read file", "t/a.lip", kNotRegular), false},
      {"an output, -e", "t/a.xwm", false, true, "-e t",
       system_entry("unable to open file for writing", "t/a.xwm", kNotRegular)},
      {"a device at a container's name, -i", "t/a.fuz", true, true, "-i t x",
       system_entry("unable to read file", "t/a.fuz", kNotRegular)},
      // Listed as what it is: the listing is no look that lets it be opened.
      {"a device at an output's name, -e", "t/a.xwm", true, true, "-e t",
       system_entry("unable to open file for writing", "t/a.xwm", kNotRegular)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.device && getuid() != 0) continue;  // only root makes one
    TempDir dir;
    for (const char* name : {"a", "b"}) {
      put(dir / "t" / (std::string(name) + ".fuz"),
          make_container(lip_bytes(3), riff_bytes(30)));
      put(dir / "t" / (std::string(name) + ".lip"), lip_bytes(3));
      put(dir / "x" / (std::string(name) + ".xwm"), riff_bytes(40, 1));
    }
    if (!c.a_lip) fs::remove(dir / "t" / "a.lip");
    if (!c.a_holds_lip_data)
      put(dir / "t" / "a.fuz", make_container({}, riff_bytes(30)));
    fs::path special = dir / c.special;
    fs::remove(special);
    // The null device's own numbers: opening it does nothing but be seen.
    int made = c.device ? mknod(special.c_str(), S_IFCHR | 0666, makedev(1, 3))
                        : mkfifo(special.c_str(), 0666);
    ASSERT_EQ(made, 0) << error_text(errno);
    const std::string leaf = special.filename().string();
    int watch = watch_folder(dir / "t", IN_OPEN, IN_NONBLOCK);
    RunResult result = run_tool(dir.path(), words(c.command));
    alignas(inotify_event) char buffer[4096];
    for (ssize_t length; (length = read(watch, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        EXPECT_FALSE(event->len > 0 && leaf == event->name)
            << leaf << " was opened";
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    close(watch);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_log(dir.path()), c.log);
    EXPECT_EQ(result.out, summary(1, 1));
  }
}

// A folder the user may not read is one entry and one folder not read,
// never a failed container, on either side that is walked; its entry comes
// after those of the containers before it, though they wait in a batch.
TEST(TreeSummary, AnUnreadableFolderIsNotAFailedContainer) {
  const Bytes damaged = {'F', 'U', 'Z', 'E', 1, 0, 0, 0, 200, 0, 0, 0};
  for (const Args& args : {Args{"-e", "t"}, Args{"-i", "t", "x"}}) {
    SCOPED_TRACE(args[0]);
    TempDir dir;
    const std::string walked = args.back();
    const char* suffix = args[0] == "-e" ? ".fuz" : ".xwm";
    put(dir / "t" / "a.fuz", make_container({}, riff_bytes(20)));
    put(dir / "t" / "b.fuz", damaged);
    if (walked == "x") {
      put(dir / "x" / "a.xwm", riff_bytes(30, 1));
      put(dir / "x" / "b.xwm", riff_bytes(30, 2));
    }
    put(dir / walked / "sealed" / (std::string("in") + suffix), riff_bytes(10));
    fs::permissions(dir.path(), fs::perms::all);
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      fs::permissions(e.path(), fs::perms::all);
    fs::permissions(dir / walked / "sealed", fs::perms::none);
    RunOptions options;
    options.unprivileged = true;
    RunResult result = run_tool(dir.path(), args, options);
    fs::permissions(dir / walked / "sealed", fs::perms::all);
    EXPECT_EQ(read_log(dir.path()),
              entry("fuz file is damaged (its lip block runs past its end): "
                    "t/b.fuz") +
                  system_entry("unable to read folder", walked + "/sealed",
                               error_text(EACCES)));
    EXPECT_EQ(result.out, summary(1, 1, 1));
    EXPECT_EQ(result.status, 1);
  }
}

// An entry that did not fit into errors.log on a full disk went to standard
// error: the summary sends the reader there.
TEST(TreeSummary, AfterAFullDiskItPointsToStandardError) {
  TempDir outer;
  fs::path dir = outer / "disk";
  fs::create_directory(dir);
  std::string mount = "mount -t tmpfs -o size=1M vostrel-test '" +
                      dir.string() + "' 2>/dev/null";
  if (getuid() != 0 || std::system(mount.c_str()) != 0)
    GTEST_SKIP() << "needs root to mount a small tmpfs";
  struct Unmount {
    std::string command;
    ~Unmount() { (void)std::system(command.c_str()); }
  } unmount{"umount '" + dir.string() + "'"};
  put(dir / "t" / "bad.fuz", kDamaged);
  // The log's last page is nearly full: no entry fits on it.
  std::string earlier(4061, 'x');
  earlier.back() = '\n';
  write_file(dir / "errors.log", bytes_of(earlier));
  std::string fill =
      "dd if=/dev/zero of='" + (dir / "filler").string() + "' 2>/dev/null";
  (void)std::system(fill.c_str());
  RunResult result = run_tool(dir, {"-e", "t"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_text(dir / "errors.log"), earlier);
  EXPECT_EQ(result.err, damaged_entry("t/bad.fuz"));
  EXPECT_EQ(result.out, summary(0, 1, 0, 0, kStandardError));
}

// --- A tree run is its containers' single runs ----------------------------

bool ends_any_case(const std::string& name, const char* suffix) {
  std::size_t n = std::strlen(suffix);
  if (name.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(name[name.size() - n + i])) !=
        suffix[i])
      return false;
  return true;
}

// What a folder run walks: the regular files whose names end in `suffix`,
// in byte order of their relative paths, and the links it leaves alone.
struct Walked {
  std::vector<std::string> files;
  int links = 0;
};

Walked walk(const fs::path& root, const char* suffix) {
  Walked walked;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    std::string name = e.path().filename().string();
    if (e.is_symlink()) {
      if (ends_any_case(name, suffix) || fs::is_directory(e.path()))
        ++walked.links;
    } else if (e.is_regular_file() && ends_any_case(name, suffix)) {
      walked.files.push_back(fs::relative(e.path(), root).generic_string());
    }
  }
  std::sort(walked.files.begin(), walked.files.end());
  return walked;
}

// The container an xwm file goes into: REL.fuz, or the one other case of it
// that is there.
std::string container_for(const fs::path& root, const std::string& xwm) {
  std::string stem = xwm.substr(0, xwm.size() - 3);
  for (int upper = 0; upper < 8; ++upper) {
    std::string name = stem;
    name += (upper & 1) ? 'F' : 'f';
    name += (upper & 2) ? 'U' : 'u';
    name += (upper & 4) ? 'Z' : 'z';
    std::error_code ec;
    if (fs::exists(fs::symlink_status(root / name, ec))) return name;
  }
  return stem + "fuz";
}

std::string log_text(const fs::path& dir) {
  return fs::exists(dir / "errors.log") ? read_log(dir) : "";
}

// A tree of a few of everything, with names unique but for the case of
// their suffixes: containers good, damaged and not FUZE, stale outputs,
// audio with no container, links to files and folders inside and outside,
// nested folders, names in Cyrillic and with accents.
void make_random_tree(const fs::path& t, const fs::path& outside,
                      std::mt19937& rng) {
  const char* stems[] = {"a",           "Voice", "\xd0\x94\xd0\xbe\xd0\xbc",
                         "caf\xc3\xa9", "x y",   "B-"};
  const char* fuz[] = {".fuz", ".FUZ", ".Fuz", ".fUz"};
  const char* xwm[] = {".xwm", ".XWM", ".Xwm"};
  int counter = 0;
  auto pick = [&rng](const auto& from) {
    return from[rng() % std::size(from)];
  };
  auto fresh = [&] { return pick(stems) + std::to_string(counter++); };
  // Relative paths of folders, each but the tree's own ending in "/".
  std::vector<std::string> folders = {""}, containers;
  for (int i = rng() % 4; i > 0; --i)
    folders.push_back(pick(folders) + fresh() + "/");
  for (const std::string& folder : folders) fs::create_directories(t / folder);
  for (int i = 4 + rng() % 6; i > 0; --i) {
    std::string folder = pick(folders), rel = folder + fresh(), up;
    for (char c : folder)
      if (c == '/') up += "../";
    unsigned kind = rng() % 9;
    if (kind < 3) {
      std::size_t lip = rng() % 6, audio = 8 + rng() % 40;
      containers.push_back(rel + pick(fuz));
      put(t / containers.back(),
          make_container(lip_bytes(lip), riff_bytes(audio, kind)));
      if (rng() % 3 == 0) {
        put(t / (rel + ".xwm"), lip_bytes(90));
        put(t / (rel + ".lip"), riff_bytes(70));
      }
    } else if (kind < 5) {
      put(t / (rel + pick(fuz)), kind == 3 ? kDamaged : bytes_of("JUNK"));
    } else if (kind == 5) {
      put(t / (rel + pick(xwm)), riff_bytes(25, 6));
    } else if (kind == 6) {
      std::string to = rng() % 2 ? "missing.fuz" : (outside / "x.fuz").string();
      if (!containers.empty() && rng() % 2) to = up + pick(containers);
      fs::create_symlink(to, t / (rel + pick(fuz)));
    } else if (kind == 7) {
      fs::path to = rng() % 2 ? outside : fs::path(up + pick(folders) + ".");
      fs::create_directory_symlink(to, t / rel);
    } else {
      fs::create_symlink(outside / "x.xwm", t / (rel + pick(xwm)));
    }
  }
}

// The tree run in `tree_dir` and, in `single_dir`, the single form once for
// each file the tree run walks, in its order: same files, same entries.
void compare_runs(const fs::path& tree_dir, const fs::path& single_dir,
                  bool extract, bool lip) {
  SCOPED_TRACE(std::string(extract ? "-e" : "-i") + (lip ? " /l" : ""));
  Args tail;
  if (lip) tail.push_back("/l");
  Args args = extract ? Args{"-e", "t"} : Args{"-i", "t", "t"};
  args.insert(args.end(), tail.begin(), tail.end());
  Walked walked = walk(single_dir / "t", extract ? ".fuz" : ".xwm");
  RunResult tree = run_tool(tree_dir, args);
  int done = 0, failed = 0;
  std::string err;
  for (const std::string& rel : walked.files) {
    Args one = extract ? Args{"-e", "t/" + rel}
                       : Args{"-i", "t/" + container_for(single_dir / "t", rel),
                              "t/" + rel};
    one.insert(one.end(), tail.begin(), tail.end());
    RunResult single = run_tool(single_dir, one);
    ++(single.status == 0 ? done : failed);
    // A folder run notes no missing lip file where nothing is lost: the
    // single form's note for one that built its container.
    std::string missing_lip = system_entry(
        "unable to open file for reading",
        "t/" + rel.substr(0, rel.size() - 4) + ".lip", error_text(ENOENT));
    if (!(lip && !extract && single.err == missing_lip)) err += single.err;
  }
  EXPECT_EQ(tree.out, summary(done, failed, 0, walked.links));
  EXPECT_EQ(tree.status, failed == 0 ? 0 : 1);
  EXPECT_EQ(tree.err, err);
  EXPECT_EQ(log_text(tree_dir), log_text(single_dir));
  Snapshot a = snapshot(tree_dir / "t"), b = snapshot(single_dir / "t");
  EXPECT_TRUE(a == b) << differences(a, b);
}

TEST(TreeProperty, ATreeRunDoesWhatTheSingleRunsOfItsContainersDo) {
  const char* given = std::getenv("VOSTREL_TEST_SEED");
  unsigned seed = given
                      ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                      : std::random_device()();
  int trees = running_under_wrapper() ? 3 : 20;
  TempDir shared;
  fs::path outside = make_outside(shared.path());
  Snapshot outside_before = snapshot(outside);
  Watch watch(outside);
  for (int i = 0; i < trees; ++i) {
    SCOPED_TRACE("seed " + std::to_string(seed + i) +
                 " (VOSTREL_TEST_SEED repeats it as the first tree)");
    std::mt19937 rng(seed + i);
    TempDir source, tree_dir, single_dir;
    make_random_tree(source / "t", outside, rng);
    for (const TempDir* copy : {&tree_dir, &single_dir})
      fs::copy(source / "t", *copy / "t",
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    bool lip = rng() % 2;
    compare_runs(tree_dir.path(), single_dir.path(), true, lip);
    // New audio for some containers, then everything back in.
    for (const std::string& rel : walk(single_dir / "t", ".fuz").files) {
      if (rng() % 3 == 0) continue;
      Bytes xwm = riff_bytes(10 + rng() % 50, static_cast<unsigned char>(i));
      std::string name = rel.substr(0, rel.size() - 4) + ".xwm";
      write_file(tree_dir / "t" / name, xwm);
      write_file(single_dir / "t" / name, xwm);
    }
    compare_runs(tree_dir.path(), single_dir.path(), false, lip);
  }
  EXPECT_EQ(watch.events(), "") << "the outside folder was reached";
  EXPECT_EQ(snapshot(outside), outside_before);
}

}  // namespace
#endif
