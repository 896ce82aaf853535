#include <string>
#include <vector>

#include "app/app.h"

#ifdef _WIN32
#include "fileio/text.h"

namespace {

// The wide arguments carry every name the user can type, unpaired
// surrogates included; the tool works on WTF-8 text and turns it back into
// the same wide names for the system.
int run_wide(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(utf8_from_wide(argv[i]));
  std::vector<const char*> pointers;
  for (const std::string& arg : args) pointers.push_back(arg.c_str());
  return run(argc, pointers.data());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Nothing may leave the tool as an exception: every run ends with one of
  // its documented statuses.
  try {
    return run_wide(argc, argv);
  } catch (...) {
    return 1;
  }
}
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

// What a shell or another program may hand the tool. A closed standard
// descriptor would be taken by the first file opened (the error log as
// standard error, a written container as standard output), so each is held
// open on /dev/null. Broken pipes and file-size limits are failed writes
// like any other, reported as such rather than the end of the process.
void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) close(opened);
  }
  (void)signal(SIGPIPE, SIG_IGN);
  (void)signal(SIGXFSZ, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  try {
    return run(argc, argv);
  } catch (...) {
    return 1;
  }
}
#endif
