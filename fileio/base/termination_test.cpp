// What a termination signal removes: every temporary file still watched,
// and nothing whose watch was given back. The signal ends the process, so
// each case runs in a child of its own.
#ifndef _WIN32
#include "fileio/base/termination.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

// A watched file given back stays, whatever slot it had, and whatever the
// slots after it hold: a file renamed into place under that name, or a new
// file another run made there, is not the tool's to remove.
TEST(Termination, ASignalRemovesTheWatchedFilesAndNoneGivenBack) {
  // Each step watches a file, or gives its watch back ("-" before its name).
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> removed;
  } cases[] = {
      {"the first of two given back", {"kept", "gone", "-kept"}, {"gone"}},
      {"the second of two given back", {"gone", "kept", "-kept"}, {"gone"}},
      {"one given back, its slot taken again",
       {"kept", "-kept", "gone"},
       {"gone"}},
      {"every one given back",
       {"kept", "also kept", "-kept", "-also kept"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> names;
    for (const std::string& step : c.steps)
      if (step[0] != '-') names.push_back(step);
    for (const std::string& name : names) write_file(dir / name, lip_bytes(3));
    pid_t pid = fork();
    if (pid == 0) {
      int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
      std::vector<int> watches(names.size(), -1);
      for (const std::string& step : c.steps) {
        bool give_back = step[0] == '-';
        std::string name = give_back ? step.substr(1) : step;
        std::size_t i = 0;
        while (names[i] != name) ++i;
        if (give_back)
          forget_temporary_file(watches[i]);
        else
          watches[i] = watch_temporary_file(folder, names[i].c_str());
      }
      raise(SIGTERM);
      _exit(3);  // the signal must have ended the process
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "ended with status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    for (const std::string& name : names) {
      bool removed = false;
      for (const std::string& gone : c.removed) removed |= gone == name;
      EXPECT_EQ(fs::exists(dir / name), !removed) << name;
    }
  }
}

}  // namespace

#endif
