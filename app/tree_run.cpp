// A folder where a container is expected: the command is carried out for
// every container of the tree under it, one after the other, in the order of
// their relative paths, exactly as a run of its own would carry it out.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "app/app.h"
#include "container/container.h"
#include "fileio/atomic_file.h"
#include "fileio/file_io.h"
#include "fileio/folder_walk.h"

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

class Progress {
 public:
  explicit Progress(std::size_t total)
      : total_(total),
        on_terminal_(output_is_terminal()),
        start_(std::chrono::steady_clock::now()),
        next_(start_ + kProgressAfter) {}

  void update(std::size_t done) {
    if (!on_terminal_) return;
    auto now = std::chrono::steady_clock::now();
    if (now < next_) return;
    next_ = now + kProgressEvery;
    std::string count = std::to_string(done) + " / " + std::to_string(total_);
    // Blanks rather than terminal escapes, which not every console takes;
    // back at the start of the line once drawn, so that an entry echoed to
    // the same terminal writes over the count rather than after it.
    (void)std::fputs(("\r" + count + "\r").c_str(), stdout);
    (void)std::fflush(stdout);
    shown_ = count.size();
  }

  // The summary takes the progress line's place.
  void summary(std::size_t done, std::size_t failed) {
    std::string line;
    if (shown_ != 0) line = "\r" + std::string(shown_, ' ') + "\r";
    line += std::to_string(done) + " containers done, " +
            std::to_string(failed) + " failed";
    if (failed != 0) line += " (see errors.log)";
    line += '\n';
    // A closed or broken standard output changes nothing else in the run.
    (void)std::fputs(line.c_str(), stdout);
    (void)std::fflush(stdout);
  }

 private:
  std::size_t total_;
  bool on_terminal_;
  std::size_t shown_ = 0;  // the length of the count on the screen
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point next_;
};

// The options are checked as the single form checks them; only the
// container's name stands in for the folder, whose name the checks of a
// container name do not concern.
bool parse_tree_options(int argc, const char* const* argv,
                        ReportStream& error_log, RunSettings* settings) {
  std::vector<const char*> args(argv, argv + argc);
  args[2] = "tree.fuz";
  if (!parse_command_line(argc, args.data(), error_log, settings)) return false;
  settings->fuz_path = argv[2];
  return true;
}

// A container extracted as Two.FUZ gave Two.xwm: its audio goes back into
// Two.FUZ, not into a new Two.fuz beside it. The name in lower case is taken
// whenever it is there, or no other case of it is.
std::string existing_case_of(const std::string& lower) {
  std::error_code ec;
  if (std::filesystem::exists(
          std::filesystem::symlink_status(native_path(lower), ec)))
    return lower;
  std::string stem = lower.substr(0, lower.size() - 3);
  for (int upper = 1; upper < 8; ++upper) {
    std::string name = stem;
    name += (upper & 1) ? 'F' : 'f';
    name += (upper & 2) ? 'U' : 'u';
    name += (upper & 4) ? 'Z' : 'z';
    if (std::filesystem::exists(
            std::filesystem::symlink_status(native_path(name), ec)))
      return name;
  }
  return lower;
}

// The files of the container at `relative`, found under the folder `tree`:
// a container for -e, an xwm file for -i.
ContainerFiles files_for(const RunSettings& settings,
                         const std::string& relative) {
  ContainerFiles files;
  files.with_lip = settings.with_lip();
  if (settings.command == "-e") {
    files.fuz_path = join_under(settings.fuz_path, relative);
    files.xwm_path = replace_last_four(files.fuz_path, ".xwm");
  } else {
    files.fuz_path = existing_case_of(
        replace_last_four(join_under(settings.fuz_path, relative), ".fuz"));
    files.xwm_path = join_under(settings.xwm_path, relative);
  }
  if (files.with_lip)
    files.lip_path = replace_last_four(files.fuz_path, ".lip");
  return files;
}

bool run_one(const RunSettings& settings, const ContainerFiles& files,
             ReportStream& error_log) {
  if (settings.command == "-e") return extract_container(files, error_log);
  if (!files.with_lip) return replace_audio(files, error_log);
  return rebuild_container(files, error_log);
}

// One container of the tree, or the one entry of a folder that could not
// be listed.
bool run_entry(const RunSettings& settings, const FoundFile& entry,
               ReportStream& error_log) {
  if (entry.folder_error != 0) {
    const std::string& root =
        settings.command == "-e" ? settings.fuz_path : settings.xwm_path;
    error_log.divert_to_standard_error = false;
    report_system_error(
        error_log, "unable to read folder",
        entry.relative.empty() ? root : join_under(root, entry.relative),
        entry.folder_error);
    return false;
  }
  ContainerFiles files = files_for(settings, entry.relative);
  error_log.divert_to_standard_error = false;
  keep_own_files_from_the_log(files, &error_log);
  bool ok = run_one(settings, files, error_log);
  // A signal held over a replacement's rename ends the run here, with that
  // container done and no other begun.
  release_termination_signals();
  return ok;
}

}  // namespace

bool names_tree(int argc, const char* const* argv) {
  if (argc < 3) return false;
  std::string command = argv[1];
  if (command == "-e") return is_folder(argv[2]);
  // Both names must be folders: a folder with a file beside it is refused
  // as it always was.
  if (command == "-i" && (argc == 4 || argc == 5))
    return is_folder(argv[2]) && is_folder(argv[3]);
  return false;
}

int run_tree(int argc, const char* const* argv, ReportStream& error_log) {
  RunSettings settings;
  if (!parse_tree_options(argc, argv, error_log, &settings)) return 1;
  bool extracting = settings.command == "-e";
  // Only names are held: the containers are opened one at a time.
  std::vector<FoundFile> found =
      find_files(extracting ? settings.fuz_path : settings.xwm_path,
                 extracting ? ".fuz" : ".xwm");
  error_log.closed_at_end = true;
  Progress progress(found.size());
  std::size_t done = 0;
  std::size_t failed = 0;
  for (FoundFile& entry : found) {
    if (run_entry(settings, entry, error_log))
      ++done;
    else
      ++failed;
    std::string().swap(entry.relative);
    progress.update(done + failed);
  }
  finish_report(error_log);
  progress.summary(done, failed);
  return failed == 0 ? 0 : 1;
}
