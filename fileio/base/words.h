// The words of every entry and notice a run writes, and standard error,
// where whatever the log cannot take goes.
#pragma once

#include <string>

#include "fileio/base/failure.h"

// The entry's text: "vostrel.exe - <what>[: <path>]" and a line break, then
// for a system error "error: <text>" and an empty line.
std::string entry_text(const Failure& failure);

// A failure that does not end the work: its text on standard error.
void write_notice(const Failure& failure);

// The words of a failure's cause: the system's text for its error number,
// or the tool's own for its reasons.
std::string cause_text(const Cause& cause);

// Writes the text to standard error. A closed or broken standard error
// changes nothing else in the run.
void write_to_standard_error(const std::string& text);
bool standard_error_is_terminal();
