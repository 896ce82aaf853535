// The front end: the run driver, the command line and the run's streams.
#pragma once

#include <string>

#include "container/container.h"
#include "fileio/report_stream.h"

// The accepted command line, filled once and read for the rest of the run.
struct RunSettings {
  std::string command;     // "-e" or "-i"
  std::string fuz_path;    // the container
  std::string xwm_path;    // given for -i, derived for -e
  std::string lip_option;  // "/l" once checked, else empty
  bool with_lip() const { return !lip_option.empty(); }
  std::string lip_path;  // derived from fuz_path when lip processing is on
};

// The whole run: opens "errors.log", checks the arguments, carries out the
// command. Answers the exit status: 0 done, 1 failed after a message, 2 the
// error log could not be opened. Arguments are UTF-8 text.
int run(int argc, const char* const* argv);
// run(), and should anything throw (memory running out), an entry
// "internal error: ..." and status 1.
int run_guarded(int argc, const char* const* argv);
// Best effort: the entry "internal error: <what>"; answers the status.
int internal_error(const std::string& what);

// False: one message has gone to the error log (after the usage text on
// standard output for a wrong count or an overlong first argument), and the
// error log is closed.
bool parse_command_line(int argc, const char* const* argv,
                        ReportStream& error_log, RunSettings* settings);

// The path with its last four characters overwritten by the four of
// `suffix`. The path must hold at least four characters.
std::string replace_last_four(const std::string& path, const char* suffix);

// Sends the error log's entries to standard error when the log is one of
// `files` (see run.cpp).
void keep_own_files_from_the_log(const ContainerFiles& files,
                                 ReportStream* error_log);

// True when the command line names a folder where a container is expected
// (and for -i, a folder for the xwm files too): the command then covers the
// whole tree of containers under it.
bool names_tree(int argc, const char* const* argv);
// The tree's command for every container in it, each as its own run would
// carry it out; one summary line on standard output. Answers 0 when every
// container was done, else 1.
int run_tree(int argc, const char* const* argv, ReportStream& error_log);
