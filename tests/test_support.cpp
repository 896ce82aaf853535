/*
 * Helpers for the tool's tests: builders of RIFF audio, lip data and FUZE containers as raw bytes,
 * binary file reading and writing, a temporary folder that removes itself, and running the tool
 * with its standard output and error sent to scratch files. run_tool hands each run to
 * spawn_and_wait, then reads back the scratch files, turns the platform's line breaks into plain
 * ones and deletes the files. It throws when the tool did not start or was killed, so no test goes
 * on to check outputs of a run that did not finish.
 */
#include "tests/test_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fileio/base/text.h"
#include "gtest/gtest.h"

namespace fs = std::filesystem;

// create_directory returns false for a name already taken, and a new random number is then drawn;
// any other failure throws, so the loop ends either way.
TempDir::TempDir() {
  std::random_device device;
  for (;;) {
    fs::path candidate = fs::temp_directory_path() /
                         ("vostrel-test-" + std::to_string(device()));
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
}

// The error_code form keeps the destructor from throwing when the folder is busy or already gone.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Bytes bytes_of(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// Bytes from index from up to but not including to, so slice(x, 0, 60) holds the first 60; to must
// not pass x.size().
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<long>(from),
               bytes.begin() + static_cast<long>(to));
}

std::string entry(const std::string& text) {
  return "vostrel.exe - " + text + "\n";
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Bytes 4 to 7 follow the pattern too and give no size; seed shifts the pattern, so two files of
// one size can differ.
Bytes riff_bytes(std::size_t size, unsigned char seed) {
  Bytes bytes(size);
  const char kRiff[] = "RIFF";
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = i < 4 ? static_cast<unsigned char>(kRiff[i])
                     : static_cast<unsigned char>(i * 7 + seed);
  return bytes;
}

// 255 - 3i taken modulo 256: size 3 gives 255, 252, 249, so lip data never begins with "RIFF".
Bytes lip_bytes(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<unsigned char>(255 - i * 3);
  return bytes;
}

// After "RIFF", each four-byte group holds its own offset as a little-endian 32-bit word: bytes 8
// to 11 are 8, 0, 0, 0. Any group seen in the wrong place tells where it came from.
Bytes numbered_bytes(std::size_t size) {
  Bytes bytes(size);
  const char kRiff[] = "RIFF";
  for (std::size_t i = 0; i < size; ++i) {
    std::uint32_t word = static_cast<std::uint32_t>(i & ~std::size_t{3});
    bytes[i] = i < 4 ? static_cast<unsigned char>(kRiff[i])
                     : static_cast<unsigned char>(word >> (8 * (i & 3)));
  }
  return bytes;
}

// A 12-byte header follows "FUZE": the version as a 32-bit little-endian word, the lip size in two
// bytes, then reserved in two. Lip and audio follow with no gap, so lip_bytes(5) with 100 bytes of
// audio gives 117 bytes.
Bytes make_container(const Bytes& lip, const Bytes& xwm, std::uint32_t version,
                     std::uint16_t reserved) {
  std::size_t lip_size = lip.size();
  Bytes header = {'F',
                  'U',
                  'Z',
                  'E',
                  static_cast<unsigned char>(version),
                  static_cast<unsigned char>(version >> 8),
                  static_cast<unsigned char>(version >> 16),
                  static_cast<unsigned char>(version >> 24),
                  static_cast<unsigned char>(lip_size),
                  static_cast<unsigned char>(lip_size >> 8),
                  static_cast<unsigned char>(reserved),
                  static_cast<unsigned char>(reserved >> 8)};
  return concat({header, lip, xwm});
}

namespace {

// A path as text for a message, whatever it holds.
std::string shown(const fs::path& path) {
#ifdef _WIN32
  return utf8_from_wide(path.native());
#else
  return path.string();
#endif
}

}  // namespace

// Truncates any earlier content; the parent folder must already exist, and a failure to open or to
// write throws.
void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write fixture " + shown(path));
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + shown(path));
  return Bytes(std::istreambuf_iterator<char>(in),
               std::istreambuf_iterator<char>());
}

std::string read_text(const fs::path& path) {
  Bytes bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

// Names only, sorted, without "." and "..".
std::vector<std::string> list_dir(const fs::path& dir) {
  std::vector<std::string> names;
#ifdef _WIN32
  // The runtime's directory listing fails past MAX_PATH; the system's own,
  // given the \\?\ form of the path, does not.
  std::wstring pattern =
      L"\\\\?\\" + fs::absolute(dir).make_preferred().native() + L"\\*";
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE)
    throw std::runtime_error("cannot list " + dir.u8string());
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(utf8_from_wide(name));
  } while (FindNextFileW(search, &found));
  FindClose(search);
#else
  for (const fs::directory_entry& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().u8string());
#endif
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Carriage returns that the platform's text streams put before each line
// break are taken out, so that the same expectations hold everywhere; a line
// break without one, where the platform wants them, is left in plain sight.
std::string from_platform_text(const std::string& text) {
#ifdef _WIN32
  // "a\r\nb\n" becomes "a\nb\n" followed by the marker: the first break had its carriage return,
  // the second had none.
  std::string plain;
  bool bare_line_break = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
      bare_line_break = true;
    plain += text[i];
  }
  return bare_line_break ? plain + "<line break without carriage return>"
                         : plain;
#else
  return text;
#endif
}

// A name of this process's own: test processes run side by side, and run
// the tool in folders of the same name (such as a TempDir's "t").
fs::path scratch_file(const fs::path& dir, const std::string& suffix) {
  // Drawn once per process; the counter is atomic because run_in_parallel's threads call this
  // together, and it gives each call a name of its own.
  static const std::string process = std::to_string(std::random_device()());
  static std::atomic<int> counter{0};
  return fs::temp_directory_path() /
         ("vostrel-out-" + process + "-" + dir.filename().string() + "-" +
          std::to_string(counter++) + suffix);
}

}  // namespace

fs::path native_name(const std::string& name) {
#ifdef _WIN32
  return fs::path(wide_from_utf8(name));
#else
  return fs::path(name);
#endif
}

// The inverse of from_platform_text: "a\nb\n" becomes "a\r\nb\r\n" on Windows.
std::string platform_text(const std::string& text) {
#ifdef _WIN32
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
#else
  return text;
#endif
}

std::string read_log(const fs::path& dir) {
  return from_platform_text(read_text(dir / "errors.log"));
}

// Each worker writes only its own vector, so the threads share no container that grows. With 2
// workers and 3 runs the 6 statuses come back worker 0's first, each worker's in run order.
std::vector<int> run_in_parallel(
    const fs::path& dir,
    const std::vector<std::vector<std::string>>& worker_args, int runs) {
  std::vector<std::vector<int>> statuses(worker_args.size());
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < worker_args.size(); ++w) {
    workers.emplace_back([&dir, &worker_args, &statuses, w, runs] {
      for (int i = 0; i < runs; ++i)
        statuses[w].push_back(spawn_and_wait(dir, worker_args[w], fs::path(),
                                             fs::path(), RunOptions()));
    });
  }
  // Joining before reading statuses keeps every push_back finished before the vectors are merged.
  for (std::thread& worker : workers) worker.join();
  std::vector<int> all;
  for (const std::vector<int>& some : statuses)
    all.insert(all.end(), some.begin(), some.end());
  return all;
}

void fail_killed_run(double seconds, const std::string& command) {
  // As a person writes it (0.2, 1200), not to a double's last digit.
  std::ostringstream shown;
  // The stream's default six significant digits print 0.2 as "0.2" and 1200 as "1200".
  shown << seconds;
  ADD_FAILURE() << "the tool did not end within " << shown.str()
                << " s and was killed:" << command;
}

RunResult run_tool(const fs::path& dir, const std::vector<std::string>& args,
                   const RunOptions& options) {
  fs::path out_path = scratch_file(dir, ".out");
  fs::path err_path = scratch_file(dir, ".err");
  RunResult result;
  result.status =
      spawn_and_wait(dir, args, out_path, err_path, options, &result.signal);
  // These two statuses mean the run has no outputs worth checking.
  if (result.status == kToolNotStarted || result.status == kToolKilled) {
    std::error_code ec;
    fs::remove(out_path, ec);
    fs::remove(err_path, ec);
    // What the test would check next (errors.log, outputs) was never made,
    // or is whatever a killed run left.
    throw std::runtime_error(
        result.status == kToolKilled
            ? "the tool was killed; the reason is above"
            : "the tool did not start; the reason is above");
  }
  // A stream that was closed or a pipe left no file.
  if (fs::exists(out_path))
    result.out = from_platform_text(read_text(out_path));
  if (fs::exists(err_path))
    result.err = from_platform_text(read_text(err_path));
  // strace says where it found a relative path it was asked to watch, on
  // the standard error it shares with the tool: that line is not the
  // tool's.
  if (options.stop_at) {
    const std::string kResolved = "strace: Requested path ";
    // Each such line, with its own line break, is erased, and the search starts over until none is
    // left.
    for (std::size_t at;
         (at = result.err.find(kResolved)) != std::string::npos;)
      result.err.erase(at, result.err.find('\n', at) - at + 1);
  }
  std::error_code ec;
  fs::remove(out_path, ec);
  fs::remove(err_path, ec);
  return result;
}

// Two lines and a blank one, as the tool writes a failed system call.
std::string system_entry(const std::string& what, const std::string& path,
                         const std::string& error_text) {
  return "vostrel.exe - " + what + ": " + path + "\nerror: " + error_text +
         "\n\n";
}

std::string error_text(int errnum) { return std::strerror(errnum); }

// summary(3, 1, 0, 2, "standard error") gives "3 containers done, 1 failed, 2 links left alone
// (see standard error)\n"; the pointer to see is added only when something failed or was not read.
std::string summary(int done, int failed, int unread, int links,
                    const char* see) {
  auto count_of = [](int count, const std::string& noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
  };
  std::string line = count_of(done, "container") + " done, " +
                     std::to_string(failed) + " failed";
  if (unread != 0) line += ", " + count_of(unread, "folder") + " not read";
  if (links != 0) line += ", " + count_of(links, "link") + " left alone";
  if (failed + unread != 0) line += std::string(" (see ") + see + ")";
  return line + "\n";
}

std::string tool_binary() {
  const char* copy = std::getenv("VOSTREL_TEST_BINARY");
  // A set and non-empty VOSTREL_TEST_BINARY takes the place of the built-in path.
  return copy && *copy ? copy : VOSTREL_BINARY;
}

// An empty answer means strace can be used; any other text is the reason to skip.
std::string why_no_strace() {
#ifdef _WIN32
  return "the system's answers are changed with strace, on Linux";
#else
  if (running_under_wrapper())
    return "strace cannot run the tool under another wrapper";
#if defined(__SANITIZE_ADDRESS__)
  // The tool is built the way the tests are: its leak check gives up under
  // ptrace and ends the run with a status of its own.
  return "the tool's LeakSanitizer does not run under strace";
#endif
  // Probed last, after the reasons that need no process started.
  if (std::system("strace -V >/dev/null 2>&1") != 0)
    return "strace is not installed (Debian: strace)";
  return "";
#endif
}

std::vector<std::string> strace_injecting(const std::string& inject) {
  // -f follows child processes, -qq silences strace's own notices and -o /dev/null discards the
  // trace, so only the -e expression changes the run.
  return {"strace", "-f", "-qq", "-o", "/dev/null", "-e", inject};
}
