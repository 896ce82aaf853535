#include "app/progress.h"

#include <cstdio>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

// Short runs show nothing but their summary; longer ones on a terminal show
// how far they are, rewritten in place a few times a second.
constexpr std::chrono::milliseconds kProgressAfter{500};
constexpr std::chrono::milliseconds kProgressEvery{100};

bool output_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stdout)) != 0;
#else
  return isatty(STDOUT_FILENO) != 0;
#endif
}

// "1 container", "0 containers", "2 containers".
std::string count_of(std::size_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

}  // namespace

std::string summary_line(const Tally& tally, bool entries_on_standard_error) {
  std::string line =
      tally.tested ? count_of(tally.done + tally.failed, "container") +
                         " tested, " + std::to_string(tally.failed) + " damaged"
                   : count_of(tally.done, "container") + " done, " +
                         std::to_string(tally.failed) + " failed";
  if (tally.folders_not_read != 0)
    line += ", " + count_of(tally.folders_not_read, "folder") + " not read";
  if (tally.links_left_alone != 0)
    line += ", " + count_of(tally.links_left_alone, "link") + " left alone";
  if (tally.temporary_files != 0)
    line +=
        ", " + count_of(tally.temporary_files, "temporary file") +
        (tally.temporary_files == 1 ? " of another run" : " of other runs") +
        " left alone";
  if (tally.failed != 0 || tally.folders_not_read != 0)
    line += entries_on_standard_error ? " (see standard error)"
                                      : " (see errors.log)";
  return line + "\n";
}

Progress::Progress(std::size_t total)
    : total_(total),
      on_terminal_(output_is_terminal()),
      next_(std::chrono::steady_clock::now() + kProgressAfter) {}

void Progress::update(std::size_t handled) {
  if (!on_terminal_) return;
  auto now = std::chrono::steady_clock::now();
  if (now < next_) return;
  next_ = now + kProgressEvery;
  std::string count = std::to_string(handled) + " / " + std::to_string(total_);
  // Blanks rather than terminal escapes, which not every console takes;
  // back at the start of the line once drawn, so that an entry echoed to
  // the same terminal writes over the count rather than after it.
  (void)std::fputs(("\r" + count + "\r").c_str(), stdout);
  (void)std::fflush(stdout);
  shown_ = count.size();
}

void Progress::summary(const Tally& tally, bool entries_on_standard_error) {
  std::string line;
  if (shown_ != 0) line = "\r" + std::string(shown_, ' ') + "\r";
  line += summary_line(tally, entries_on_standard_error);
  // A closed or broken standard output changes nothing else in the run.
  (void)std::fputs(line.c_str(), stdout);
  (void)std::fflush(stdout);
}
