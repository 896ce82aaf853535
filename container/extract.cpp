#include <filesystem>
#include <system_error>

#include "container/container.h"
#include "container/failure.h"
#include "fileio/file_io.h"

namespace {

// A container named like its own output (voice.xwm, or a link to it) must
// not be overwritten by what is taken out of it.
bool is_same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(native_path(a), native_path(b), ec);
}

}  // namespace

bool extract_container(const RunSettings& settings, ReportStream& error_log) {
  std::optional<FileBlock> container =
      read_whole_file(settings.fuz_path, error_log);
  if (!container) return false;
  const unsigned char* data = container->data.get();
  std::size_t size = static_cast<std::size_t>(container->size);
  if (!has_fuz_signature(data, size))
    return fail(error_log, "file is not FUZE format", settings.fuz_path);
  FuzSplit split;
  if (!split_container(data, size, &split))
    return fail(error_log, kDamagedContainer, settings.fuz_path);
  bool with_lip = !settings.lip_option.empty() && split.lip_size != 0;
  if (is_same_file(settings.fuz_path, settings.xwm_path))
    return fail(error_log, "output file would overwrite the container",
                settings.xwm_path);
  if (with_lip && is_same_file(settings.fuz_path, settings.lip_path))
    return fail(error_log, "output file would overwrite the container",
                settings.lip_path);

  if (!write_whole_file(settings.xwm_path, error_log, split.xwm_size,
                        data + split.xwm_offset)) {
    close_all_streams(error_log);
    return false;
  }
  if (with_lip && !write_whole_file(settings.lip_path, error_log,
                                    split.lip_size, data + split.lip_offset)) {
    close_all_streams(error_log);
    return false;
  }
  close_all_streams(error_log);
  return true;
}
