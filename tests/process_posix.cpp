// Starting the tool as a child process on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> wrapper_words() {
  std::vector<std::string> words;
  const char* wrapper = std::getenv("VOSTREL_TEST_WRAPPER");
  std::string word;
  for (const char* c = wrapper ? wrapper : ""; *c; ++c) {
    if (*c == ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += *c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

int open_output(const fs::path& path) {
  // Close-on-exec, so that runs started at once by other threads do not
  // inherit them; dup2 clears the flag on the child's own copies.
  return path.empty() ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                      : open(path.c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

}  // namespace

bool running_under_wrapper() { return !wrapper_words().empty(); }

int spawn_and_wait(const fs::path& dir, const std::vector<std::string>& args,
                   const fs::path& out_path, const fs::path& err_path,
                   const RunOptions& options) {
  // Everything the child needs is made before fork: only async-signal-safe
  // calls may follow it in a process with threads.
  std::vector<std::string> command = wrapper_words();
  command.push_back(VOSTREL_BINARY);
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  int out = open_output(out_path);
  int err = open_output(err_path);
  if (out < 0 || err < 0) return -1;

  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    dup2(out, 1);
    dup2(err, 2);
    if (options.file_size_limit != 0) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{options.file_size_limit, options.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out);
  close(err);
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}
