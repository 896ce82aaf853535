/*
 * Windows standard error: a console is recognised by having a console mode, and text goes through
 * the C runtime's stderr.
 */
#include <windows.h>

#include <cstdio>
#include <string>

#include "fileio/base/words.h"

bool standard_error_is_terminal() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void write_to_standard_error(const std::string& text) {
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}
