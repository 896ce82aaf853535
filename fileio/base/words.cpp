// The words users read: every entry and notice is made here.
#include "fileio/base/words.h"

#include <cstring>
#include <iterator>

#include "fileio/base/text.h"

namespace {

// Starts the first line of every entry that entry_text builds.
const char kPrefix[] = "vostrel.exe - ";

// The words of every entry's first line, by what failed, in the order of
// What.
const char* const kWhatWords[] = {
    "invalid number of arguments",
    "invalid first argument",
    "invalid command",
    "invalid last argument (expected /l)",
    "invalid option for extraction (expected /l)",
    "second parameter (xwm file) missing for insert command",
    "invalid last argument",
    "invalid option for insertion (expected /l)",
    "file name too short to derive the",
    "unable to open file for reading",
    "unable to read file",
    "file",
    "file is too large (2 GiB or more)",
    "file changed while it was being read",
    "file is not FUZE format",
    "file is not xwm format",
    "fuz file is damaged (its lip block runs past its end)",
    "fuz file is damaged (it holds no audio)",
    "fuz file is damaged (its audio is not xwm format)",
    "fuz file is damaged (its audio is cut short:",
    "unable to read folder",
    "unable to open file for writing",
    "unable to write to file",
    "unable to create file",
    "unable to replace file",
    "unable to write fuz header to file",
    "unable to write lip data to file",
    "unable to write xwm to file",
    "lip file is too large for a fuz container (65535 bytes at most)",
    "output file would overwrite the container",
    "output file would overwrite the error log",
    "output file was already written by this run",
    "unable to remove temporary file",
    "temporary file of another run, left as it is",
    "internal error:",
};
// Ties the table's length to What, so a What added without its words fails to compile rather than
// reading past the table.
static_assert(std::size(kWhatWords) ==
              static_cast<std::size_t>(What::kInternalError) + 1);

// The first line's words, with what a failure adds to them.
std::string first_line_words(const Failure& failure) {
  // The What's value indexes kWhatWords. Some words end in a fragment that the detail completes:
  // kNameTooShort with detail "xwm" reads "file name too short to derive the xwm file name from (4
  // characters at least)".
  std::string words = kWhatWords[static_cast<std::size_t>(failure.what)];
  switch (failure.what) {
    case What::kArgumentCount:
      return words + " (" + failure.detail + ")";
    case What::kNameTooShort:
      return words + " " + failure.detail +
             " file name from (4 characters at least)";
    case What::kInternalError:
      return words + " " + failure.detail;
    // These words open a parenthesis, "(its audio is cut short:", which this line closes after the
    // detail.
    case What::kAudioCutShort:
      return words + " " + failure.detail + ")";
    default:
      return words;
  }
}

// The words of the tool's own reasons, on an entry's "error:" line, in the
// order of Reason.
const char* const kReasonWords[] = {
    "",
    "the file is in use by another program",
    "it is a symbolic link, which a folder run does not follow",
    "it is not a regular file",
    "it has other names (hard links), which a folder run does not write "
    "through",
    "it is a symbolic link another user made, which is not followed",
    "another program put a file in its place meanwhile",
    "it is another file's short (8.3) name, which the tool does not write "
    "through",
    "it holds a file the run did not make, which is left as it is",
    "another program put a file in its place meanwhile, which is kept "
    "as",
};
// Entry 0 belongs to Reason::kNone and is empty, but cause_text never reads it, because kNone
// takes the strerror path instead.
static_assert(std::size(kReasonWords) ==
              static_cast<std::size_t>(Reason::kKeptUnderTemporaryName) + 1);

}  // namespace

// A reason of the tool's own wins; only without one is the system error number turned into text by
// strerror.
std::string cause_text(const Cause& cause) {
  if (cause.reason() != Reason::kNone)
    return kReasonWords[static_cast<std::size_t>(cause.reason())];
  return std::strerror(cause.system());
}

std::string entry_text(const Failure& failure) {
  std::string entry = kPrefix + first_line_words(failure);
  // The path goes through printable, so a name holding a line break still yields one first line.
  if (failure.names_path) entry += ": " + printable(failure.path);
  entry += '\n';
  if (failure.cause) {
    entry += "error: " + cause_text(*failure.cause);
    // The words for kKeptUnderTemporaryName end in "as", and the failure's detail supplies the
    // temporary name that follows.
    if (failure.cause->reason() == Reason::kKeptUnderTemporaryName)
      entry += " " + printable(failure.detail);
    // Only entries with a cause end in an empty line; a one-line entry is followed directly by the
    // next.
    entry += "\n\n";
  }
  return entry;
}

// A notice never reaches the log: it goes straight to standard error.
void write_notice(const Failure& failure) {
  write_to_standard_error(entry_text(failure));
}
