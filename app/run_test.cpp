// A run whose memory runs out anywhere ends with status 1 and an entry,
// never with an exception leaving the tool, nor with status 1 and nothing
// said. The allocation that fails is chosen by a counting operator new of
// this test program; each run goes in a child of its own, which the run's
// signal handling and working folder then leave to itself.
#ifndef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "app/app.h"
#include "tests/test_support.h"

namespace {

// How many allocations may still succeed before one fails; negative: all.
std::atomic<long> g_allocations_left{-1};
std::atomic<long> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1);
  long left = g_allocations_left.load();
  if (left == 0) {
    // One failure: what comes after it (the entry) may allocate again.
    g_allocations_left.store(-1);
    throw std::bad_alloc();
  }
  if (left > 0) g_allocations_left.store(left - 1);
  if (void* block = std::malloc(size != 0 ? size : 1)) return block;
  throw std::bad_alloc();
}
// This program's own operator new takes its blocks from malloc: free is
// their match, which the compiler cannot see through the replacement.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace {

namespace fs = std::filesystem;

struct Ending {
  bool exited = false;
  int status = -1;
  std::string log;
  std::string err;
  Bytes output;
};

// The run in `dir`, with allocation number `failing` (from its start)
// failing; negative: none. Answers how many allocations it made.
long run_failing(const fs::path& dir, const std::vector<std::string>& args,
                 long failing, const char* output, Ending* ending) {
  fs::path counted = dir / "counted";
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(100);
    int out = open("out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open("err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<const char*> argv = {"vostrel"};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    g_allocations.store(0);
    g_allocations_left.store(failing);
    int status = run_guarded(static_cast<int>(argv.size()), argv.data());
    g_allocations_left.store(-1);
    std::string count = std::to_string(g_allocations.load());
    int file = open("counted", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    (void)!write(file, count.data(), count.size());
    close(file);
    _exit(status);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ending->exited = WIFEXITED(status);
  ending->status = ending->exited ? WEXITSTATUS(status) : -1;
  ending->log = fs::exists(dir / "errors.log") ? read_text(dir / "errors.log")
                                               : std::string();
  ending->err = read_text(dir / "err");
  ending->output = fs::exists(dir / output) ? read_file(dir / output) : Bytes();
  long count = fs::exists(counted) ? std::stol(read_text(counted)) : -1;
  fs::remove(counted);
  return count;
}

TEST(OutOfMemory, EveryRunEndsWithItsStatusAndAnEntry) {
  const Bytes container = make_container(lip_bytes(5), riff_bytes(64));
  const Bytes xwm = riff_bytes(90, 3);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* output;  // what a run that ends with 0 must have written
    Bytes expected;
  } cases[] = {
      {"-e /l", {"-e", "voice.fuz", "/l"}, "voice.xwm", riff_bytes(64)},
      {"a folder run, -i",
       {"-i", "t", "x"},
       "t/a.fuz",
       make_container(lip_bytes(5), xwm)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto fresh = [&] {
      for (const char* name : {"errors.log", "voice.xwm", "voice.lip"})
        fs::remove(dir / name);
      write_file(dir / "voice.fuz", container);
      fs::create_directories(dir / "t");
      fs::create_directories(dir / "x");
      write_file(dir / "t" / "a.fuz", container);
      write_file(dir / "t" / "b.fuz", container);
      write_file(dir / "x" / "a.xwm", xwm);
      write_file(dir / "x" / "b.xwm", xwm);
    };
    fresh();
    Ending ending;
    long allocations = run_failing(dir.path(), c.args, -1, c.output, &ending);
    ASSERT_EQ(ending.status, 0) << ending.log;
    ASSERT_GT(allocations, 0);
    int internal_errors = 0;
    for (long failing = 0; failing < allocations; ++failing) {
      SCOPED_TRACE("allocation " + std::to_string(failing) + " of " +
                   std::to_string(allocations) + " failing");
      fresh();
      run_failing(dir.path(), c.args, failing, c.output, &ending);
      ASSERT_TRUE(ending.exited) << "the run did not end with a status";
      ASSERT_TRUE(ending.status == 0 || ending.status == 1) << ending.status;
      if (ending.status == 0) {
        EXPECT_EQ(ending.output, c.expected);
        continue;
      }
      EXPECT_FALSE(ending.log.empty() && ending.err.empty())
          << "status 1 and no entry anywhere";
      if (ending.log.find("vostrel.exe - internal error: ") == 0)
        ++internal_errors;
    }
    EXPECT_GT(internal_errors, 0);
  }
}

}  // namespace

#endif
