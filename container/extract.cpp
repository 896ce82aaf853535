#include <vector>

#include "container/container.h"
#include "container/failure.h"
#include "fileio/file_io.h"
#include "fileio/range_copy.h"

namespace {

// A container named like its own output (voice.xwm, or a link to it) must
// not be overwritten by what is taken out of it: refused before any output
// is written, and checked again on each open output.
bool is_container(const InputFile& container, const FileRef& output) {
  FileId id;
  return identity_of(output, &id) && id == container.stamp.id();
}

// Writes one block of the container into a new file. An empty block fails:
// writing nothing counts as a failed write.
Outcome write_block(const InputFile& container, const ContainerFiles& files,
                    std::int64_t offset, std::int64_t size, bool last,
                    const FileRef& out_file, Effects* effects) {
  OutputFile out;
  OutputGuard guard{&container, files.log, files.written};
  if (Outcome failed = open_output(out_file, guard, size, &out)) return failed;
  int error = 0;
  if (size == 0) {
    (void)close_output(&out, false, &error);
    return failure("unable to write to file", out_file.shown, 0);
  }
  // The container is checked once, after the last copy: compared with how
  // it stood when it was opened, that covers every copy made from it.
  // An output opened here stands at its start.
  CopyResult copy = last ? copy_checked(container, offset, size, out.fd.get(),
                                        CopyOutput::kPlain, 0)
                         : copy_range(container.fd.get(), offset, size,
                                      out.fd.get(), CopyOutput::kPlain, 0);
  if (copy.status != CopyResult::kDone) {
    (void)close_output(&out, false, &error);
    return copy_failure(copy, files.fuz.shown, "unable to write to file",
                        out_file.shown);
  }
  FileId written = out.id;
  if (!close_output(&out, true, &error))
    return failure("unable to write to file", out_file.shown, error);
  effects->written.push_back(written);
  return std::nullopt;
}

}  // namespace

Outcome extract_container(const ContainerFiles& files, Effects* effects) {
  InputFile container;
  std::vector<unsigned char> header;
  if (Outcome failed =
          open_input_with_head(files.fuz, kFuzHeaderSize, &container, &header))
    return failed;
  if (!has_fuz_signature(header.data(), header.size()))
    return failure("file is not FUZE format", files.fuz.shown);
  FuzSplit split;
  if (!split_header(header.data(), header.size(),
                    static_cast<std::uint64_t>(container.size), &split))
    return failure(kDamagedContainer, files.fuz.shown);
  bool with_lip = files.with_lip && split.lip_size != 0;
  // In a folder run an output can lead to the container only by a link or
  // by another name of it, which its opening refuses before it is cut.
  bool in_tree = files.xwm.in_tree;
  if (!in_tree && is_container(container, files.xwm))
    return failure("output file would overwrite the container",
                   files.xwm.shown);
  if (!in_tree && with_lip && is_container(container, files.lip))
    return failure("output file would overwrite the container",
                   files.lip.shown);

  if (Outcome failed = write_block(container, files,
                                   static_cast<std::int64_t>(split.xwm_offset),
                                   static_cast<std::int64_t>(split.xwm_size),
                                   !with_lip, files.xwm, effects))
    return failed;
  if (with_lip)
    return write_block(
        container, files, static_cast<std::int64_t>(split.lip_offset),
        static_cast<std::int64_t>(split.lip_size), true, files.lip, effects);
  return std::nullopt;
}

Outcome carry_out(Operation operation, const ContainerFiles& files,
                  Effects* effects) {
  switch (operation) {
    case Operation::kExtract:
      return extract_container(files, effects);
    case Operation::kReplaceAudio:
      return replace_audio(files, effects);
    default:
      return rebuild_container(files, effects);
  }
}
