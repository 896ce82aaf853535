// The parts of file access every platform shares; each system's calls are
// in file_io_posix.cpp and file_io_windows.cpp.
#include "fileio/access/file_io.h"

#include <cerrno>

namespace {

// What a name's rule refuses in the file it leads to. Any name may be a
// regular file, and a name the user gave an output may also be a pipe or a
// device; a folder run's name must be a regular file, and an output of one
// must have no other names, which writing it would change too.
Cause rule_refusal(const FileRef& file, const FileStamp& stamp, bool writing) {
  if (stamp.is_directory) return EISDIR;
  if (file.rule == NameRule::kAnyFile) {
    if (!stamp.is_regular && !writing) return EINVAL;
    return Cause();
  }
  if (!stamp.is_regular) return Reason::kNotRegularFile;
  if (writing && stamp.links > 1) return Reason::kHardLinked;
  return Cause();
}

// An input that could not be opened, as its entry begins: a folder run's
// name opened as what it is and refused (Windows opens before it can tell)
// was found unreadable, as a look would have found it.
What input_failure_what(const Cause& cause) {
  return cause == Cause(EISDIR) || cause == Cause(Reason::kNotRegularFile)
             ? What::kRead
             : What::kOpenForReading;
}

// The guard, and then the name's rule, for an output about to be written:
// a file refused by both is named for what the run must not harm.
MaybeFailure output_refusal(const FileRef& file, const OutputGuard& guard,
                            const FileStamp& stamp) {
  if (stamp.is_regular)
    if (MaybeFailure refused = guard_output(guard, file, stamp.id()))
      return refused;
  if (Cause refused = rule_refusal(file, stamp, true))
    return failure(What::kOpenForWriting, file.shown, refused);
  return std::nullopt;
}

}  // namespace

// A name that cannot be looked at is the open's to report.
MaybeFailure look_at_output(const FileRef& file, const OutputGuard& guard) {
  if (file.folder_error) return std::nullopt;
  FileStamp stamp;
  Cause looked = look_at(file, &stamp);
  if (looked == Cause(Reason::kSymbolicLink))
    return failure(What::kOpenForWriting, file.shown, looked);
  if (looked) return std::nullopt;
  return output_refusal(file, guard, stamp);
}

MaybeFailure guard_output(const OutputGuard& guard, const FileRef& file,
                          const FileId& id) {
  if (guard.input && id == *guard.input)
    return failure(What::kWouldOverwriteContainer, file.shown);
  if (guard.log && id == *guard.log)
    return failure(What::kWouldOverwriteLog, file.shown);
  if ((guard.written && guard.written->count(id) != 0) ||
      (guard.other_output && id == *guard.other_output))
    return failure(What::kWrittenByThisRun, file.shown);
  if (guard.replacing && guard.replacing->count(id) != 0) {
    MaybeFailure refused = failure(What::kWrittenByThisRun, file.shown);
    refused->waits_for_batch = true;
    return refused;
  }
  return std::nullopt;
}

bool input_unchanged(const InputFile& input, int* error) {
  *error = 0;
  // A file that grew has a larger size: no read past its end is needed.
  FileStamp now;
  if (!stamp_of(input.fd.get(), &now, error)) return false;
  return now.same_contents(input.stamp);
}

MaybeFailure open_input(const FileRef& file, InputFile* input, bool any_size) {
  if (file.folder_error)
    return failure(What::kOpenForReading, file.shown, file.folder_error);
  // Looked at before it is opened: opening a device can itself do
  // something (a tape rewinds), and a link that may not be followed is
  // never opened. A look that fails is the open's to report. A regular
  // file by its folder's listing is that look.
  if (file.listed != Listed::kRegularFile) {
    FileStamp seen;
    Cause looked = look_at(file, &seen);
    if (looked == Cause(Reason::kSymbolicLink))
      return failure(What::kOpenForReading, file.shown, looked);
    if (!looked)
      if (Cause refused = rule_refusal(file, seen, false))
        return failure(What::kRead, file.shown, refused);
  }
  // What was opened is checked again: the name may lead elsewhere by now.
  Cause cause;
  input->fd = FileDescriptor(file_platform::open_file(file, false, &cause));
  if (!input->fd) return failure(input_failure_what(cause), file.shown, cause);
  int error = 0;
  if (!stamp_of(input->fd.get(), &input->stamp, &error)) {
    input->fd.reset();
    return failure(What::kSize, file.shown, error);
  }
  if (Cause refused = rule_refusal(file, input->stamp, false)) {
    input->fd.reset();
    return failure(What::kRead, file.shown, refused);
  }
  input->size = input->stamp.size;
  if (!any_size && input->size > kMaxFileSize) {
    input->fd.reset();
    return failure(What::kTooLarge, file.shown);
  }
  return std::nullopt;
}

bool write_all(int fd, const unsigned char* data, std::size_t length,
               int* error) {
  while (length > 0) {
    std::int64_t written = file_platform::write_some(fd, data, length, error);
    if (written < 0) return false;
    if (written == 0) {
      *error = ENOSPC;
      return false;
    }
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

MaybeFailure open_output(const FileRef& file, const OutputGuard& guard,
                         std::int64_t length, OutputFile* output) {
  if (file.folder_error)
    return failure(What::kOpenForWriting, file.shown, file.folder_error);
  if (file.listed == Listed::kUnknown)
    if (MaybeFailure refused = look_at_output(file, guard)) return refused;
  // Not emptied on opening: the name may lead to the input by a link made
  // after any look at it, and only the open file tells.
  Cause cause;
  FileDescriptor fd(file_platform::open_file(file, true, &cause));
  if (!fd && cause == Cause(EEXIST) && file.listed == Listed::kNothing) {
    // Something came at the name since the listing: looked at as any name.
    FileRef looked_at = file;
    looked_at.listed = Listed::kUnknown;
    return open_output(looked_at, guard, length, output);
  }
  if (!fd) return failure(What::kOpenForWriting, file.shown, cause);
  FileStamp stamp;
  int error = 0;
  if (!stamp_of(fd.get(), &stamp, &error))
    return failure(What::kOpenForWriting, file.shown, error);
  if (MaybeFailure refused = output_refusal(file, guard, stamp)) return refused;
  output->fd = std::move(fd);
  output->earlier_size = stamp.is_regular ? stamp.size : 0;
  output->id = stamp.id();
  std::int64_t kept = file_platform::kWritesOverOutputs ? length : 0;
  // Watched from before the cut: a signal must never leave the earlier
  // bytes cut to the new length either.
  if (kept > 0 && output->earlier_size > 0) {
    empty_on_termination_signal(output->fd.get());
    output->watched = true;
  }
  if (output->earlier_size > kept) {
    if (!cut_file(output->fd.get(), kept, &error))
      return failure(What::kOpenForWriting, file.shown, error);
    output->earlier_size = kept;
  }
  return std::nullopt;
}

bool close_output(OutputFile* output, bool complete, int* error) {
  bool cut = true;
  if (!complete && output->earlier_size > 0) {
    std::int64_t written = file_position(output->fd.get(), error);
    cut = written >= 0 && (output->earlier_size <= written ||
                           cut_file(output->fd.get(), written, error));
  }
  if (output->watched) {
    empty_on_termination_signal(-1);
    output->watched = false;
  }
  int close_error = 0;
  bool closed = output->fd.close(&close_error);
  if (cut && !closed) *error = close_error;
  return cut && closed;
}

MaybeFailure read_head(const InputFile& input, const FileRef& file,
                       std::size_t length, std::vector<unsigned char>* head) {
  if (static_cast<std::int64_t>(length) > input.size)
    length = static_cast<std::size_t>(input.size);
  head->resize(length);
  std::size_t done = 0;
  while (done < length) {
    int error = 0;
    std::int64_t got =
        read_at(input.fd.get(), head->data() + done, length - done,
                static_cast<std::int64_t>(done), &error);
    if (got < 0) return failure(What::kRead, file.shown, error);
    if (got == 0) return failure(What::kChanged, file.shown);
    done += static_cast<std::size_t>(got);
  }
  return std::nullopt;
}

MaybeFailure open_input_with_head(const FileRef& file, std::size_t head_size,
                                  InputFile* input,
                                  std::vector<unsigned char>* head) {
  if (MaybeFailure failed = open_input(file, input)) return failed;
  return read_head(*input, file, head_size, head);
}

MaybeFailure read_whole_file(const FileRef& file, std::int64_t at_most,
                             std::vector<unsigned char>* data) {
  InputFile input;
  if (MaybeFailure failed = open_input(file, &input)) return failed;
  if (input.size > at_most) return failure(What::kTooLarge, file.shown);
  if (MaybeFailure failed =
          read_head(input, file, static_cast<std::size_t>(input.size), data))
    return failed;
  int error = 0;
  if (!input_unchanged(input, &error)) {
    if (error != 0) return failure(What::kRead, file.shown, error);
    return failure(What::kChanged, file.shown);
  }
  return std::nullopt;
}
