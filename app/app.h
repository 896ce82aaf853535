// The front end: the command line, the run driver and its one loop.
#pragma once

#include <string>

#include "container/container.h"
#include "fileio/base/failure.h"
#include "fileio/log/error_log.h"

// The accepted command line, filled once and read for the rest of the run.
struct RunSettings {
  std::string command;     // "-e" or "-i", also the one -t tests
  std::string fuz_path;    // the container, or the tree of containers
  std::string xwm_path;    // given for -i, derived for -e
  std::string lip_option;  // "/l" once checked, else empty
  bool with_lip() const { return !lip_option.empty(); }
  std::string lip_path;  // derived from fuz_path when lip processing is on
  // A folder where a container is expected (and for -i, a folder for the
  // xwm files too): the command covers the whole tree of containers under
  // it.
  bool tree = false;
  // -t: the command is checked on every container, and nothing is written.
  bool test_only = false;
};

// The operation the command and its option select.
Operation operation_of(const RunSettings& settings);

// The whole run: opens "errors.log", checks the arguments, carries out the
// command. Answers the exit status: 0 done, 1 failed after a message, 2 the
// error log could not be opened. Arguments are UTF-8 text.
int run(int argc, const char* const* argv);
// run(), and should anything throw (memory running out), an entry
// "internal error: ..." and status 1.
int run_guarded(int argc, const char* const* argv);
// Best effort: the entry "internal error: <what>"; answers the status.
int internal_error(const std::string& what);

// Checks the arguments of one container's command and fills `settings`, or
// answers what is wrong with them, after the usage text on standard output
// for a wrong count or an overlong first argument.
MaybeFailure parse_command_line(int argc, const char* const* argv,
                                RunSettings* settings);
// parse_command_line, and whether the command names a whole tree; its
// options are checked as the single form checks them.
MaybeFailure read_command(int argc, const char* const* argv,
                          RunSettings* settings);

// The path with its last four characters overwritten by the four of
// `suffix`. The path must hold at least four characters.
std::string replace_last_four(const std::string& path, const char* suffix);

// The command for every container of the tree, each as its own run would
// carry it out; one summary line on standard output. Answers 0 when every
// container was done and every folder read, else 1.
int run_tree(const RunSettings& settings, ErrorLog& log);
// The command for the one container the command line names: a run of one.
int run_single(const RunSettings& settings, ErrorLog& log);
