#include <filesystem>
#include <system_error>

#include "container/container.h"
#include "container/failure.h"
#include "fileio/atomic_file.h"
#include "fileio/file_io.h"

namespace {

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

// Closes the new container and moves it over the old one; every message names
// the container, never the temporary file.
bool finish(AtomicFile& out, const std::string& fuz_path,
            ReportStream& error_log) {
  int error = 0;
  if (!out.close(&error))
    return fail_system(error_log, "unable to write to file", fuz_path, error);
  if (!out.commit(&error))
    return fail_system(error_log, "unable to replace file", fuz_path, error);
  close_all_streams(error_log);
  return true;
}

}  // namespace

bool replace_audio(const RunSettings& settings, ReportStream& error_log) {
  std::optional<FileBlock> container =
      read_whole_file(settings.fuz_path, error_log);
  if (!container) return false;
  std::optional<FileBlock> xwm = read_whole_file(settings.xwm_path, error_log);
  if (!xwm) {
    close_all_streams(error_log);
    return false;
  }
  const unsigned char* data = container->data.get();
  std::size_t size = static_cast<std::size_t>(container->size);
  if (!has_fuz_signature(data, size))
    return fail(error_log, "file is not FUZE format", settings.fuz_path);
  if (!has_riff_signature(xwm->data.get(), static_cast<std::size_t>(xwm->size)))
    return fail(error_log, "file is not xwm format", settings.xwm_path);
  std::array<ByteRange, 2> parts;
  if (!replacement_parts(data, size, xwm->data.get(),
                         static_cast<std::size_t>(xwm->size), &parts))
    return fail(error_log, kDamagedContainer, settings.fuz_path);

  AtomicFile out;
  int error = 0;
  if (!out.open(settings.fuz_path, &error))
    return fail_system(error_log, "unable to open file for writing",
                       settings.fuz_path, error);
  for (const ByteRange& part : parts) {
    if (!write_block(out, part.data, part.size, &error))
      return fail_system(error_log, "unable to write to file",
                         settings.fuz_path, error);
  }
  return finish(out, settings.fuz_path, error_log);
}

bool rebuild_container(const RunSettings& settings, ReportStream& error_log) {
  std::optional<FileBlock> xwm = read_whole_file(settings.xwm_path, error_log);
  if (!xwm) return false;
  // A lip file too large to record is refused before it is read: one of
  // 2 GiB or more would otherwise fail the read and be left out silently.
  std::error_code size_error;
  std::uintmax_t lip_on_disk = std::filesystem::file_size(
      native_path(settings.lip_path), size_error);
  if (!size_error && lip_on_disk > kMaxBuiltLipSize)
    return fail(error_log, kLipTooLarge, settings.lip_path);
  // A lip file that cannot be read is reported on standard error, and the
  // container is built without one.
  ReportStream lip_report = standard_error_report();
  std::optional<FileBlock> lip = read_whole_file(settings.lip_path, lip_report);
  std::uint32_t lip_size = lip ? static_cast<std::uint32_t>(lip->size) : 0;
  if (lip_size > kMaxBuiltLipSize)
    return fail(error_log, kLipTooLarge, settings.lip_path);

  AtomicFile out;
  int error = 0;
  if (!out.open(settings.fuz_path, &error))
    return fail_system(error_log, "unable to create file", settings.fuz_path,
                       error);
  std::array<unsigned char, kFuzHeaderSize> header =
      encode_header(build_header(lip_size));
  if (!write_block(out, header.data(), header.size(), &error))
    return fail_system(error_log, "unable to write fuz header to file",
                       settings.fuz_path, error);
  if (lip && !write_block(out, lip->data.get(), lip_size, &error))
    return fail_system(error_log, "unable to write lip data to file",
                       settings.fuz_path, error);
  if (!write_block(out, xwm->data.get(), static_cast<std::size_t>(xwm->size),
                   &error))
    return fail_system(error_log, "unable to write xwm to file",
                       settings.fuz_path, error);
  return finish(out, settings.fuz_path, error_log);
}
