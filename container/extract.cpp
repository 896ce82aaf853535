#include <filesystem>
#include <system_error>
#include <vector>

#include "container/container.h"
#include "container/failure.h"
#include "fileio/file_io.h"
#include "fileio/range_copy.h"

namespace {

// A container named like its own output (voice.xwm, or a link to it) must
// not be overwritten by what is taken out of it: refused before any output
// is written, and checked again on each open output.
bool is_container(const InputFile& container, const std::string& path) {
  FileStamp output;
  return identity_of(path, &output) && output.same_file(container.stamp);
}

// Writes one block of the container into a new file. An empty block fails:
// writing nothing counts as a failed write.
bool write_block(const InputFile& container, const std::string& container_path,
                 std::int64_t offset, std::int64_t size, bool last,
                 const std::string& out_path, ReportStream& error_log) {
  OutputFile out;
  if (!open_output(out_path, &container, size, error_log, &out)) return false;
  int error = 0;
  if (size == 0) {
    (void)close_output(&out, false, &error);
    return fail_system(error_log, "unable to write to file", out_path, 0);
  }
  // The container is checked once, after the last copy: compared with how
  // it stood when it was opened, that covers every copy made from it.
  CopyResult copy =
      last ? copy_checked(container, offset, size, out.fd.get())
           : copy_range(container.fd.get(), offset, size, out.fd.get());
  if (copy.status != CopyResult::kDone) {
    (void)close_output(&out, false, &error);
    return fail_copy(error_log, copy, container_path, "unable to write to file",
                     out_path);
  }
  if (!close_output(&out, true, &error))
    return fail_system(error_log, "unable to write to file", out_path, error);
  return true;
}

}  // namespace

bool extract_container(const ContainerFiles& files, ReportStream& error_log) {
  InputFile container;
  std::vector<unsigned char> header;
  if (!open_input_with_head(files.fuz_path, kFuzHeaderSize, error_log,
                            &container, &header))
    return false;
  if (!has_fuz_signature(header.data(), header.size()))
    return fail(error_log, "file is not FUZE format", files.fuz_path);
  FuzSplit split;
  if (!split_header(header.data(), header.size(),
                    static_cast<std::uint64_t>(container.size), &split))
    return fail(error_log, kDamagedContainer, files.fuz_path);
  bool with_lip = files.with_lip && split.lip_size != 0;
  if (is_container(container, files.xwm_path))
    return fail(error_log, "output file would overwrite the container",
                files.xwm_path);
  if (with_lip && is_container(container, files.lip_path))
    return fail(error_log, "output file would overwrite the container",
                files.lip_path);

  if (!write_block(container, files.fuz_path,
                   static_cast<std::int64_t>(split.xwm_offset),
                   static_cast<std::int64_t>(split.xwm_size), !with_lip,
                   files.xwm_path, error_log))
    return false;
  if (with_lip && !write_block(container, files.fuz_path,
                               static_cast<std::int64_t>(split.lip_offset),
                               static_cast<std::int64_t>(split.lip_size), true,
                               files.lip_path, error_log))
    return false;
  close_report(error_log);
  return true;
}
