#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "container/container.h"
#include "container/failure.h"
#include "fileio/access/file_io.h"
#include "fileio/access/range_copy.h"

namespace {

// Writes one block of the container into a new file, its name looked at
// just before it is opened.
MaybeFailure extract_block(const InputFile& container,
                           const ContainerFiles& files,
                           const OutputGuard& guard, std::int64_t offset,
                           std::int64_t size, bool last,
                           const FileRef& out_file, ContainerWork* work) {
  OutputFile out;
  if (MaybeFailure failed = open_output(out_file, guard, size, &out))
    return failed;
  int error = 0;
  if (MaybeFailure empty =
          nothing_to_write(size, What::kWrite, out_file.shown)) {
    (void)close_output(&out, false, &error);
    return empty;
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
    return copy_failure(copy, files.fuz.shown, What::kWrite, out_file.shown);
  }
  FileId written = out.id;
  if (!close_output(&out, true, &error))
    return failure(What::kWrite, out_file.shown, error);
  work->written.push_back(written);
  return std::nullopt;
}

// The audio block of a container under test: there, a RIFF file, and
// holding all the bytes its RIFF header gives (a copy cut short would
// extract into a cut xwm file). Bytes after them are no damage.
MaybeFailure check_audio(const InputFile& container, const FuzSplit& split,
                         const FileRef& fuz) {
  if (split.xwm_size == 0) return failure(What::kNoAudio, fuz.shown);
  std::vector<unsigned char> head(static_cast<std::size_t>(
      std::min<std::uint64_t>(split.xwm_size, kRiffHeaderSize)));
  std::size_t done = 0;
  while (done < head.size()) {
    int error = 0;
    std::int64_t got =
        read_at(container.fd.get(), head.data() + done, head.size() - done,
                static_cast<std::int64_t>(split.xwm_offset + done), &error);
    if (got < 0) return failure(What::kRead, fuz.shown, error);
    if (got == 0) return failure(What::kChanged, fuz.shown);
    done += static_cast<std::size_t>(got);
  }
  if (!has_riff_signature(head.data(), head.size()))
    return failure(What::kAudioNotXwm, fuz.shown);
  std::uint64_t wanted = std::max<std::uint64_t>(
      riff_length(head.data(), head.size()), kRiffHeaderSize);
  if (split.xwm_size >= wanted) return std::nullopt;
  MaybeFailure cut = failure(What::kAudioCutShort, fuz.shown);
  cut->detail = std::to_string(split.xwm_size) + " of " +
                std::to_string(wanted) + " bytes";
  return cut;
}

// A test of an extraction: its audio, then each output's name looked at as
// the extraction would look at it before opening it.
MaybeFailure check_outputs_of_test(const ContainerFiles& files,
                                   const InputFile& container,
                                   const FuzSplit& split, bool with_lip,
                                   OutputGuard guard) {
  if (MaybeFailure damaged = check_audio(container, split, files.fuz))
    return damaged;
  if (MaybeFailure refused = look_at_output(files.xwm, guard)) return refused;
  if (!with_lip) return std::nullopt;
  FileId xwm_id;
  if (identity_of(files.xwm, &xwm_id)) guard.other_output = &xwm_id;
  return look_at_output(files.lip, guard);
}

MaybeFailure extract(const ContainerFiles& files, ContainerWork* work) {
  InputFile container;
  std::vector<unsigned char> header;
  if (MaybeFailure failed =
          open_input_with_head(files.fuz, kFuzHeaderSize, &container, &header))
    return failed;
  if (!has_fuz_signature(header.data(), header.size()))
    return failure(What::kNotFuze, files.fuz.shown);
  FuzSplit split;
  if (!split_header(header.data(), header.size(),
                    static_cast<std::uint64_t>(container.size), &split))
    return failure(What::kDamaged, files.fuz.shown);
  bool with_lip = files.with_lip && split.lip_size != 0;
  OutputGuard guard = files.guard;
  FileId container_id = container.stamp.id();
  guard.input = &container_id;
  if (files.test_only)
    return check_outputs_of_test(files, container, split, with_lip, guard);
  // The audio first, and the lip block only once the audio is written, each
  // output looked at just before it is opened: an output that leads to the
  // container (named like its own output, or a link to it) or to anything
  // else the guard refuses fails the container, and so does a lip file that
  // is the audio's own file, which the lip block would overwrite.
  if (MaybeFailure failed = extract_block(
          container, files, guard, static_cast<std::int64_t>(split.xwm_offset),
          static_cast<std::int64_t>(split.xwm_size), !with_lip, files.xwm,
          work))
    return failed;
  if (!with_lip) return std::nullopt;
  FileId xwm_written = work->written.back();
  guard.other_output = &xwm_written;
  return extract_block(
      container, files, guard, static_cast<std::int64_t>(split.lip_offset),
      static_cast<std::int64_t>(split.lip_size), true, files.lip, work);
}

}  // namespace

ContainerWork extract_container(const ContainerFiles& files) {
  ContainerWork work;
  work.failed = extract(files, &work);
  return work;
}

ContainerWork work_on_container(Operation operation,
                                const ContainerFiles& files) {
  switch (operation) {
    case Operation::kExtract:
      return extract_container(files);
    case Operation::kReplaceAudio:
      return replace_audio(files);
    default:
      return rebuild_container(files);
  }
}
