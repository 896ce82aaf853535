#include <string>
#include <vector>

#include "app/app.h"

#ifdef _WIN32
#include <filesystem>

// The wide arguments carry every name the user can type; the tool works on
// UTF-8 text and turns it back into wide names for the system.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i)
    args.push_back(std::filesystem::path(argv[i]).u8string());
  std::vector<const char*> pointers;
  for (const std::string& arg : args) pointers.push_back(arg.c_str());
  return run(argc, pointers.data());
}
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
