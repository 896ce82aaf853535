#include <exception>
#include <string>
#include <vector>

#include "app/app.h"
#include "fileio/base/termination.h"
#include "fileio/base/text.h"

// The wide arguments carry every name the user can type, unpaired
// surrogates included; the tool works on WTF-8 text and turns it back into
// the same wide names for the system.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  std::vector<const char*> pointers;
  try {
    for (int i = 0; i < argc; ++i) args.push_back(utf8_from_wide(argv[i]));
    for (const std::string& arg : args) pointers.push_back(arg.c_str());
  } catch (const std::exception& caught) {
    return internal_error(caught.what());
  } catch (...) {
    return internal_error("unknown exception");
  }
  install_console_cleanup();
  return run_guarded(argc, pointers.data());
}
