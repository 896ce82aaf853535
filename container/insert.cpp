#include <filesystem>
#include <system_error>
#include <vector>

#include "container/container.h"
#include "container/failure.h"
#include "fileio/atomic_file.h"
#include "fileio/file_io.h"
#include "fileio/range_copy.h"

namespace {

// A container the tool could not read back is not written.
const char kResultTooLarge[] = "file is too large (2 GiB or more)";

const char kLipTooLarge[] =
    "lip file is too large for a fuz container (65535 bytes at most)";

// Writing a block counts as failed when nothing could be written, so an
// empty block fails; so does a short write, which would leave a cut
// container.
bool write_block(AtomicFile& out, const unsigned char* data, std::size_t length,
                 int* error) {
  if (length == 0) {
    *error = 0;
    return false;
  }
  return out.write(data, length, error);
}

// The temporary file goes before the entry is written: on a full disk the
// log needs the space it holds.
bool fail_writing(AtomicFile& out, ReportStream& error_log,
                  const std::string& what, const std::string& fuz_path,
                  int error) {
  out.discard();
  return fail_system(error_log, what, fuz_path, error);
}

bool fail_copying(AtomicFile& out, ReportStream& error_log,
                  const CopyResult& copy, const std::string& input_path,
                  const std::string& write_message,
                  const std::string& fuz_path) {
  out.discard();
  return fail_copy(error_log, copy, input_path, write_message, fuz_path);
}

// Flushes the new container and moves it over the old one; every message
// names the container, never the temporary file.
bool finish(AtomicFile& out, const std::string& fuz_path,
            ReportStream& error_log) {
  int error = 0;
  if (!out.flush(&error))
    return fail_writing(out, error_log, "unable to write to file", fuz_path,
                        error);
  if (!out.commit(&error)) {
    // No error: the container was replaced by someone else meanwhile.
    if (error == 0) {
      out.discard();
      return fail(error_log, kFileChanged, fuz_path);
    }
    return fail_writing(out, error_log, "unable to replace file", fuz_path,
                        error);
  }
  close_report(error_log);
  return true;
}

}  // namespace

bool replace_audio(const ContainerFiles& files, ReportStream& error_log) {
  InputFile container;
  std::vector<unsigned char> header;
  if (!open_input_with_head(files.fuz_path, kFuzHeaderSize, error_log,
                            &container, &header))
    return false;
  InputFile xwm;
  std::vector<unsigned char> xwm_head;
  if (!open_input_with_head(files.xwm_path, 4, error_log, &xwm, &xwm_head))
    return false;
  if (!has_fuz_signature(header.data(), header.size()))
    return fail(error_log, "file is not FUZE format", files.fuz_path);
  if (!has_riff_signature(xwm_head.data(), xwm_head.size()))
    return fail(error_log, "file is not xwm format", files.xwm_path);
  FuzSplit split;
  if (!split_header(header.data(), header.size(),
                    static_cast<std::uint64_t>(container.size), &split))
    return fail(error_log, kDamagedContainer, files.fuz_path);

  if (static_cast<std::int64_t>(split.xwm_offset) + xwm.size > kMaxFileSize)
    return fail(error_log, kResultTooLarge, files.fuz_path);
  AtomicFile out;
  int error = 0;
  if (!out.open(files.fuz_path, &error))
    return fail_system(error_log, "unable to open file for writing",
                       files.fuz_path, error);
  out.expect_target(container.stamp);
  // The header that was checked, from memory: bytes read again from the
  // file could have been rewritten since. Then the lip block unchanged and
  // the new audio whole.
  if (!out.write(header.data(), kFuzHeaderSize, &error))
    return fail_writing(out, error_log, "unable to write to file",
                        files.fuz_path, error);
  CopyResult copy =
      copy_checked(container, static_cast<std::int64_t>(split.lip_offset),
                   static_cast<std::int64_t>(split.lip_size), out.fd());
  if (copy.status != CopyResult::kDone)
    return fail_copying(out, error_log, copy, files.fuz_path,
                        "unable to write to file", files.fuz_path);
  copy = copy_to_end(xwm, 0, out.fd(), CopyOutput::kFlushedLater);
  if (copy.status != CopyResult::kDone)
    return fail_copying(out, error_log, copy, files.xwm_path,
                        "unable to write to file", files.fuz_path);
  // Windows replaces no file that is still open, not even by this process.
  container.fd.reset();
  xwm.fd.reset();
  return finish(out, files.fuz_path, error_log);
}

bool rebuild_container(const ContainerFiles& files, ReportStream& error_log) {
  InputFile xwm;
  if (!open_input(files.xwm_path, error_log, &xwm)) return false;
  // A lip file too large to record is refused before it is read: one of
  // 2 GiB or more would otherwise fail the read and be left out silently.
  std::error_code size_error;
  std::uintmax_t lip_on_disk =
      std::filesystem::file_size(native_path(files.lip_path), size_error);
  if (!size_error && lip_on_disk > kMaxBuiltLipSize)
    return fail(error_log, kLipTooLarge, files.lip_path);
  // A lip file that cannot be read is reported on standard error, and the
  // container is built without one.
  ReportStream lip_report = standard_error_report();
  std::optional<std::vector<unsigned char>> lip =
      read_whole_file(files.lip_path, lip_report);
  std::uint32_t lip_size = lip ? static_cast<std::uint32_t>(lip->size()) : 0;
  if (lip_size > kMaxBuiltLipSize)
    return fail(error_log, kLipTooLarge, files.lip_path);

  if (std::int64_t{kFuzHeaderSize} + lip_size + xwm.size > kMaxFileSize)
    return fail(error_log, kResultTooLarge, files.fuz_path);
  AtomicFile out;
  int error = 0;
  if (!out.open(files.fuz_path, &error))
    return fail_system(error_log, "unable to create file", files.fuz_path,
                       error);
  // lip_size fits 16 bits: larger lip files were refused above.
  std::array<unsigned char, kFuzHeaderSize> header =
      encode_header(static_cast<std::uint16_t>(lip_size));
  if (!write_block(out, header.data(), header.size(), &error))
    return fail_writing(out, error_log, "unable to write fuz header to file",
                        files.fuz_path, error);
  if (lip && !write_block(out, lip->data(), lip_size, &error))
    return fail_writing(out, error_log, "unable to write lip data to file",
                        files.fuz_path, error);
  if (xwm.size == 0)
    return fail_writing(out, error_log, "unable to write xwm to file",
                        files.fuz_path, 0);
  CopyResult copy = copy_to_end(xwm, 0, out.fd(), CopyOutput::kFlushedLater);
  if (copy.status != CopyResult::kDone)
    return fail_copying(out, error_log, copy, files.xwm_path,
                        "unable to write xwm to file", files.fuz_path);
  xwm.fd.reset();
  return finish(out, files.fuz_path, error_log);
}
