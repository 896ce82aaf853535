#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "app/app.h"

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
  // A folder run holds a descriptor for each level of a tree, on each side
  // of -i, and a batch's files: its depth is bounded by what the system
  // allows, not by the soft limit shells start with for programs that
  // still use select().
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 &&
      files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  return run_guarded(argc, argv);
}
