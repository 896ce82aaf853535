#include "tests/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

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

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Bytes bytes_of(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes riff_bytes(std::size_t size, unsigned char seed) {
  Bytes bytes(size);
  const char kRiff[] = "RIFF";
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = i < 4 ? static_cast<unsigned char>(kRiff[i])
                     : static_cast<unsigned char>(i * 7 + seed);
  return bytes;
}

Bytes lip_bytes(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<unsigned char>(255 - i * 3);
  return bytes;
}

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

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write fixture " + path.string());
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in),
               std::istreambuf_iterator<char>());
}

std::string read_text(const fs::path& path) {
  Bytes bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> list_dir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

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

// The full command line for one run: the wrapper, if any, then the tool.
std::vector<std::string> command_for(const std::vector<std::string>& args) {
  std::vector<std::string> command = wrapper_words();
  command.push_back(VOSTREL_BINARY);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// In a child process: runs the command and never returns.
[[noreturn]] void exec_command(std::vector<std::string> command) {
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

int wait_status(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

}  // namespace

bool running_under_wrapper() { return !wrapper_words().empty(); }

int run_in_parallel(const fs::path& dir,
                    const std::vector<std::vector<std::string>>& worker_args,
                    int runs, int status) {
  std::vector<pid_t> workers;
  for (const std::vector<std::string>& args : worker_args) {
    pid_t worker = fork();
    if (worker == 0) {
      int null = open("/dev/null", O_WRONLY);
      int failures = 0;
      for (int i = 0; i < runs; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
          dup2(null, 1);
          dup2(null, 2);
          if (chdir(dir.c_str()) != 0) _exit(127);
          exec_command(command_for(args));
        }
        if (wait_status(pid) != status) ++failures;
      }
      _exit(failures > 255 ? 255 : failures);
    }
    workers.push_back(worker);
  }
  int failures = 0;
  for (pid_t worker : workers) {
    int result = wait_status(worker);
    failures += result < 0 ? runs : result;
  }
  return failures;
}

RunResult run_tool(const fs::path& dir, const std::vector<std::string>& args,
                   const RunOptions& options) {
  fs::path out_path =
      fs::temp_directory_path() / ("vostrel-out-" + std::to_string(getpid()) +
                                   "-" + dir.filename().string());
  fs::path err_path = out_path;
  err_path += ".err";
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    if (options.file_size_limit != 0) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{options.file_size_limit, options.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    exec_command(command_for(args));
  }
  RunResult result;
  result.status = wait_status(pid);
  result.out = read_text(out_path);
  result.err = read_text(err_path);
  fs::remove(out_path);
  fs::remove(err_path);
  return result;
}

std::string system_entry(const std::string& what, const std::string& path,
                         const std::string& error_text) {
  return "vostrel.exe - " + what + ": " + path + "\nerror: " + error_text +
         "\n\n";
}

std::string error_text(int errnum) { return std::strerror(errnum); }
