// Starting the tool as a child process on Windows.
#include <windows.h>

#include "fileio/base/text.h"
#include "gtest/gtest.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

// Quotes one argument so that the C runtime of the child reads it back
// unchanged.
std::wstring quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return arg;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

HANDLE open_output(const fs::path& path) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(path.empty() ? L"NUL" : path.c_str(), GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

bool running_under_wrapper() { return false; }

unsigned unprivileged_uid() { return 0; }

int spawn_and_wait(const fs::path& dir, const std::vector<std::string>& args,
                   const fs::path& out_path, const fs::path& err_path,
                   const RunOptions& options, int* signal_number) {
  if (signal_number) *signal_number = 0;
  std::wstring command = quote(wide_from_utf8(tool_binary()));
  for (const std::string& arg : args)
    command += L" " + quote(wide_from_utf8(arg));
  HANDLE out = open_output(out_path);
  HANDLE err = open_output(err_path);
  if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) return -1;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  // Under Wine and heavy load, starting a process now and then fails with an
  // internal error; that is the harness's trouble, not the tool's, so it
  // tries a few times before it gives up.
  BOOL started = FALSE;
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    if (attempt) Sleep(50);
    started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0,
                             nullptr, dir.c_str(), &startup, &process);
  }
  CloseHandle(out);
  CloseHandle(err);
  if (!started) return -1;
  double time_limit = options.time_limit_seconds > 0
                          ? options.time_limit_seconds
                          : kToolTimeLimitSeconds;
  if (WaitForSingleObject(process.hProcess,
                          static_cast<DWORD>(time_limit * 1000)) ==
      WAIT_TIMEOUT) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    fail_killed_run(time_limit, " " + utf8_from_wide(command));
    return kToolKilled;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return static_cast<int>(code);
}
