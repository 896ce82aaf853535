#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fileio/base/termination.h"
#include "fileio/base/words.h"

// In pieces that a pipe takes whole, each once standard error can take it:
// a wait for a pipe nobody reads lets termination signals through, so that
// the run can always be ended there (a shell's `2>&1 | less` left paused).
void write_to_standard_error(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    wait_until_writable(STDERR_FILENO);
    std::size_t piece = text.size() - at;
    if (piece > PIPE_BUF) piece = PIPE_BUF;
    ssize_t written = write(STDERR_FILENO, text.data() + at, piece);
    if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (written <= 0) return;
    at += static_cast<std::size_t>(written);
  }
}

bool standard_error_is_terminal() { return isatty(STDERR_FILENO) == 1; }
