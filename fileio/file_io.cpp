// The parts of file access every platform shares; each system's calls are
// in file_io_posix.cpp and file_io_windows.cpp.
#include "fileio/file_io.h"

#include <cerrno>
#include <utility>

namespace {

bool fail(ReportStream& report) {
  close_report(report);
  return false;
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() { return std::exchange(fd_, -1); }

bool input_unchanged(const InputFile& input, int* error) {
  *error = 0;
  // A file that grew has a larger size: no read past its end is needed.
  FileStamp now;
  if (!stamp_of(input.fd.get(), &now, error)) return false;
  return now.same_contents(input.stamp);
}

bool open_input(const std::string& path, ReportStream& report,
                InputFile* input) {
  if (!file_platform::open_regular_input(path, report, input)) return false;
  input->size = input->stamp.size;
  if (input->size > kMaxFileSize) {
    input->fd.reset();
    report_path(report, "file is too large (2 GiB or more)", path);
    return fail(report);
  }
  return true;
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

bool open_output(const std::string& path, const InputFile* keep,
                 std::int64_t length, ReportStream& report,
                 OutputFile* output) {
  // Not emptied on opening: the name may lead to the input by a link made
  // after any check of the names, and only the open file tells.
  int error = 0;
  FileDescriptor fd(file_platform::open_for_writing(path, &error));
  FileStamp stamp;
  if (!fd || !stamp_of(fd.get(), &stamp, &error)) {
    report_system_error(report, "unable to open file for writing", path, error);
    return fail(report);
  }
  if (keep && stamp.is_regular && stamp.same_file(keep->stamp)) {
    report_path(report, "output file would overwrite the container", path);
    return fail(report);
  }
  output->fd = std::move(fd);
  output->earlier_size = stamp.is_regular ? stamp.size : 0;
  std::int64_t kept = file_platform::kWritesOverOutputs ? length : 0;
  // Watched from before the cut: a signal must never leave the earlier
  // bytes cut to the new length either.
  if (kept > 0 && output->earlier_size > 0) {
    empty_on_termination_signal(output->fd.get());
    output->watched = true;
  }
  if (output->earlier_size > kept) {
    if (!cut_file(output->fd.get(), kept, &error)) {
      report_system_error(report, "unable to open file for writing", path,
                          error);
      return fail(report);
    }
    output->earlier_size = kept;
  }
  return true;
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

bool read_head(const InputFile& input, const std::string& path,
               std::size_t length, ReportStream& report,
               std::vector<unsigned char>* head) {
  if (static_cast<std::int64_t>(length) > input.size)
    length = static_cast<std::size_t>(input.size);
  head->resize(length);
  std::size_t done = 0;
  while (done < length) {
    int error = 0;
    std::int64_t got =
        read_at(input.fd.get(), head->data() + done, length - done,
                static_cast<std::int64_t>(done), &error);
    if (got < 0) {
      report_system_error(report, "unable to read file", path, error);
      return fail(report);
    }
    if (got == 0) {
      report_path(report, kFileChanged, path);
      return fail(report);
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool open_input_with_head(const std::string& path, std::size_t head_size,
                          ReportStream& report, InputFile* input,
                          std::vector<unsigned char>* head) {
  return open_input(path, report, input) &&
         read_head(*input, path, head_size, report, head);
}

std::optional<std::vector<unsigned char>> read_whole_file(
    const std::string& path, ReportStream& report) {
  InputFile input;
  if (!open_input(path, report, &input)) return std::nullopt;
  std::vector<unsigned char> data;
  if (!read_head(input, path, static_cast<std::size_t>(input.size), report,
                 &data))
    return std::nullopt;
  int error = 0;
  if (!input_unchanged(input, &error)) {
    if (error != 0)
      report_system_error(report, "unable to read file", path, error);
    else
      report_path(report, kFileChanged, path);
    fail(report);
    return std::nullopt;
  }
  return data;
}
