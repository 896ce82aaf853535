// The parts of file access every platform shares; each system's calls are
// in file_io_posix.cpp and file_io_windows.cpp.
#include "fileio/file_io.h"

#include <cerrno>
#include <utility>

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() { return std::exchange(fd_, -1); }

FileRef file_as_given(const std::string& path) {
  FileRef file;
  file.shown = path;
  file.name = path;
  return file;
}

bool input_unchanged(const InputFile& input, int* error) {
  *error = 0;
  // A file that grew has a larger size: no read past its end is needed.
  FileStamp now;
  if (!stamp_of(input.fd.get(), &now, error)) return false;
  return now.same_contents(input.stamp);
}

Outcome open_input(const FileRef& file, InputFile* input) {
  if (Outcome failed = file_platform::open_regular_input(file, input))
    return failed;
  input->size = input->stamp.size;
  if (input->size > kMaxFileSize) {
    input->fd.reset();
    return failure(kFileTooLarge, file.shown);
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

namespace {

// What the open output is to the guard, if anything.
Outcome guarded_against(const FileRef& file, const OutputGuard& guard,
                        const FileStamp& stamp) {
  if (!stamp.is_regular) return std::nullopt;
  if (guard.keep && stamp.same_file(guard.keep->stamp))
    return failure("output file would overwrite the container", file.shown);
  if (guard.log && stamp.id() == *guard.log) {
    Outcome failed = failure(kWouldOverwriteLog, file.shown);
    failed->keep_off_the_log = true;
    return failed;
  }
  if (guard.written && guard.written->count(stamp.id()) != 0)
    return failure(kWrittenByThisRun, file.shown);
  return std::nullopt;
}

}  // namespace

Outcome open_output(const FileRef& file, const OutputGuard& guard,
                    std::int64_t length, OutputFile* output) {
  // Not emptied on opening: the name may lead to the input by a link made
  // after any check of the names, and only the open file tells.
  int error = file.unreachable;
  FileDescriptor fd;
  if (error == 0)
    fd = FileDescriptor(file_platform::open_for_writing(file, &error));
  FileStamp stamp;
  if (!fd || !stamp_of(fd.get(), &stamp, &error))
    return failure("unable to open file for writing", file.shown, error);
  if (Outcome refused = guarded_against(file, guard, stamp)) return refused;
  if (file.in_tree && !stamp.is_regular)
    return failure("unable to open file for writing", file.shown,
                   kErrorNotRegularFile);
  // Written through, another name of the file (another container of the
  // tree, or a file outside it) would change too.
  if (file.in_tree && stamp.links > 1)
    return failure("unable to open file for writing", file.shown,
                   kErrorHardLinked);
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
      return failure("unable to open file for writing", file.shown, error);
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

Outcome read_head(const InputFile& input, const FileRef& file,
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
    if (got < 0) return failure("unable to read file", file.shown, error);
    if (got == 0) return failure(kFileChanged, file.shown);
    done += static_cast<std::size_t>(got);
  }
  return std::nullopt;
}

Outcome open_input_with_head(const FileRef& file, std::size_t head_size,
                             InputFile* input,
                             std::vector<unsigned char>* head) {
  if (Outcome failed = open_input(file, input)) return failed;
  return read_head(*input, file, head_size, head);
}

Outcome read_whole_file(const FileRef& file, std::int64_t at_most,
                        std::vector<unsigned char>* data) {
  InputFile input;
  if (Outcome failed = open_input(file, &input)) return failed;
  if (input.size > at_most) return failure(kFileTooLarge, file.shown);
  if (Outcome failed =
          read_head(input, file, static_cast<std::size_t>(input.size), data))
    return failed;
  int error = 0;
  if (!input_unchanged(input, &error)) {
    if (error != 0) return failure("unable to read file", file.shown, error);
    return failure(kFileChanged, file.shown);
  }
  return std::nullopt;
}
