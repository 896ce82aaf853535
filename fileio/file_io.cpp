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
