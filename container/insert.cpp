#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "container/container.h"
#include "container/failure.h"
#include "fileio/access/file_io.h"
#include "fileio/access/range_copy.h"
#include "fileio/replace/pending_replacement.h"

namespace {

// What a rebuild without its lip file would lose at the container's name:
// nothing where nothing is there, where the file there is empty, or where
// it is a container whose header records no lip data. A container that
// records some, or a file whose header cannot be read (permission, an I/O
// error, no regular file), may lose lip data: the lip file's failure is the
// container's. Any other file is no container to rebuild, and stays. `seen`
// is the file looked at, left empty where nothing was there.
MaybeFailure rebuild_without_lip_loses(const FileRef& fuz,
                                       const Failure& lip_failed,
                                       std::optional<FileId>* seen) {
  InputFile container;
  std::vector<unsigned char> header;
  if (MaybeFailure failed = open_input(fuz, &container, true)) {
    if (failed->cause &&
        (*failed->cause == Cause(ENOENT) || *failed->cause == Cause(ENOTDIR)))
      return std::nullopt;
    return lip_failed;
  }
  *seen = container.stamp.id();
  if (read_head(container, fuz, kFuzHeaderSize, &header)) return lip_failed;
  if (header.empty()) return std::nullopt;
  if (!has_fuz_signature(header.data(), header.size()))
    return failure(What::kNotFuze, fuz.shown);
  FuzHeader fields;
  if (!decode_header(header.data(), header.size(), &fields))
    return failure(What::kDamaged, fuz.shown);
  if (fields.lip_size != 0) return lip_failed;
  return std::nullopt;
}

// A lip file that cannot be read is reported on standard error and the
// container built without one, unless that would cost what is at the
// container's name (see above). A link or a pipe at a folder run's lip
// name fails its container: the run reads no file through one. `seen` is
// the container looked at where one was.
MaybeFailure read_lip_file(const ContainerFiles& files,
                           std::vector<unsigned char>* lip, ContainerWork* work,
                           std::optional<FileId>* seen) {
  // Refused before it is read: one of 2 GiB or more would otherwise fail
  // the read and be left out silently.
  MaybeFailure failed = read_whole_file(files.lip, kMaxBuiltLipSize, lip);
  if (!failed) return std::nullopt;
  if (failed->what == What::kTooLarge)
    return failure(What::kLipTooLarge, files.lip.shown);
  if (failed->cause && (*failed->cause == Cause(Reason::kSymbolicLink) ||
                        *failed->cause == Cause(Reason::kNotRegularFile)))
    return failed;
  if (MaybeFailure loses = rebuild_without_lip_loses(files.fuz, *failed, seen))
    return loses;
  work->notice = failed;
  lip->clear();
  return std::nullopt;
}

// A test of a replacement: what is at the container's name looked at as
// the replacement would look at it, nothing made. The file it would
// replace is one the run is taken to have written.
ContainerWork tested_replacement(const ContainerFiles& files, What what) {
  ContainerWork work;
  PendingReplacement out;
  work.failed = out.look(files.fuz, files.guard, what);
  if (!work.failed && out.replaces_a_file())
    work.written.push_back(out.replaced_file());
  return work;
}

ContainerWork failed(MaybeFailure failure) {
  ContainerWork work;
  work.failed = std::move(failure);
  return work;
}

// The header that was checked, from memory (bytes read again from the file
// could have been rewritten since), then the lip block unchanged and the new
// audio whole.
MaybeFailure copy_new_container(const ContainerFiles& files,
                                const std::vector<unsigned char>& header,
                                const InputFile& container,
                                const FuzSplit& split, const InputFile& xwm,
                                PendingReplacement& out) {
  int error = 0;
  if (!out.write(header.data(), kFuzHeaderSize, &error))
    return failure(What::kWrite, files.fuz.shown, error);
  CopyResult copy =
      copy_checked(container, static_cast<std::int64_t>(split.lip_offset),
                   static_cast<std::int64_t>(split.lip_size), out.fd());
  if (copy.status != CopyResult::kDone)
    return copy_failure(copy, files.fuz.shown, What::kWrite, files.fuz.shown);
  copy = copy_to_end(xwm, 0, out.fd(), CopyOutput::kFlushedLater);
  if (copy.status != CopyResult::kDone)
    return copy_failure(copy, files.xwm.shown, What::kWrite, files.fuz.shown);
  return std::nullopt;
}

// A test of a rebuild fails where the writing would: at what is at the
// name, at an empty lip file or audio.
MaybeFailure test_rebuilt(const ContainerFiles& files, std::int64_t lip_size,
                          bool with_lip_block, const InputFile& xwm,
                          std::vector<FileId>* would_replace) {
  ContainerWork tested = tested_replacement(files, What::kCreate);
  if (tested.failed) return tested.failed;
  if (with_lip_block)
    if (MaybeFailure empty =
            nothing_to_write(lip_size, What::kWriteLip, files.fuz.shown))
      return empty;
  if (MaybeFailure empty =
          nothing_to_write(xwm.size, What::kWriteXwm, files.fuz.shown))
    return empty;
  *would_replace = std::move(tested.written);
  return std::nullopt;
}

// The new container from the lip block (where `with_lip_block`) and the
// audio, written into its replacement.
MaybeFailure write_rebuilt(const ContainerFiles& files,
                           const std::vector<unsigned char>& lip,
                           bool with_lip_block,
                           const std::optional<FileId>& seen,
                           const InputFile& xwm,
                           std::unique_ptr<PendingReplacement>* replacement,
                           std::vector<FileId>* would_replace) {
  // lip.size() fits 16 bits: larger lip files were refused.
  auto lip_size = static_cast<std::uint16_t>(lip.size());
  if (!fits_a_container(kFuzHeaderSize + lip_size,
                        static_cast<std::uint64_t>(xwm.size)))
    return failure(What::kTooLarge, files.fuz.shown);
  if (files.test_only)
    return test_rebuilt(files, lip_size, with_lip_block, xwm, would_replace);
  auto out = std::make_unique<PendingReplacement>();
  if (MaybeFailure stop = out->open(files.fuz, files.guard, What::kCreate))
    return stop;
  // Built without lip data, the container replaced must be the one looked at
  // (`seen`, nothing where empty): a container another program put at the
  // name since may hold lip data, and stays.
  if (Cause moved = with_lip_block ? Cause() : out->expect(seen, false))
    return failure(moved == Cause(EEXIST) ? What::kCreate : What::kReplace,
                   files.fuz.shown, moved);
  std::array<unsigned char, kFuzHeaderSize> header = encode_header(lip_size);
  int error = 0;
  if (!out->write(header.data(), header.size(), &error))
    return failure(What::kWriteHeader, files.fuz.shown, error);
  if (with_lip_block) {
    if (MaybeFailure empty =
            nothing_to_write(lip_size, What::kWriteLip, files.fuz.shown))
      return empty;
    if (!out->write(lip.data(), lip.size(), &error))
      return failure(What::kWriteLip, files.fuz.shown, error);
  }
  if (MaybeFailure empty =
          nothing_to_write(xwm.size, What::kWriteXwm, files.fuz.shown))
    return empty;
  CopyResult copy = copy_to_end(xwm, 0, out->fd(), CopyOutput::kFlushedLater);
  if (copy.status != CopyResult::kDone)
    return copy_failure(copy, files.xwm.shown, What::kWriteXwm,
                        files.fuz.shown);
  out->start_write_back();
  *replacement = std::move(out);
  return std::nullopt;
}

}  // namespace

ContainerWork replace_audio(const ContainerFiles& files) {
  InputFile container;
  std::vector<unsigned char> header;
  if (MaybeFailure stop =
          open_input_with_head(files.fuz, kFuzHeaderSize, &container, &header))
    return failed(stop);
  InputFile xwm;
  std::vector<unsigned char> xwm_head;
  if (MaybeFailure stop = open_input_with_head(files.xwm, 4, &xwm, &xwm_head))
    return failed(stop);
  if (!has_fuz_signature(header.data(), header.size()))
    return failed(failure(What::kNotFuze, files.fuz.shown));
  if (!has_riff_signature(xwm_head.data(), xwm_head.size()))
    return failed(failure(What::kNotXwm, files.xwm.shown));
  FuzSplit split;
  if (!split_header(header.data(), header.size(),
                    static_cast<std::uint64_t>(container.size), &split))
    return failed(failure(What::kDamaged, files.fuz.shown));
  // A container the tool could not read back is not written.
  if (!fits_a_container(split.xwm_offset, static_cast<std::uint64_t>(xwm.size)))
    return failed(failure(What::kTooLarge, files.fuz.shown));
  if (files.test_only) return tested_replacement(files, What::kOpenForWriting);
  auto out = std::make_unique<PendingReplacement>();
  if (MaybeFailure stop =
          out->open(files.fuz, files.guard, What::kOpenForWriting))
    return failed(stop);
  // What is at the name must be the container read, up to the move.
  if (out->expect(container.stamp.id(), true))
    return failed(failure(What::kChanged, files.fuz.shown));
  if (MaybeFailure stop =
          copy_new_container(files, header, container, split, xwm, *out))
    return failed(stop);
  // Its write-back begins while the rest of its batch is written, and the
  // run finishes it.
  out->start_write_back();
  ContainerWork work;
  work.replacement = std::move(out);
  return work;
}

ContainerWork rebuild_container(const ContainerFiles& files) {
  InputFile xwm;
  if (MaybeFailure stop = open_input(files.xwm, &xwm)) return failed(stop);
  ContainerWork work;
  std::vector<unsigned char> lip;
  std::optional<FileId> seen;
  if (MaybeFailure stop = read_lip_file(files, &lip, &work, &seen))
    return failed(stop);
  // From here a lip file that could not be read is told on standard error
  // whatever becomes of the container.
  work.failed = write_rebuilt(files, lip, !work.notice, seen, xwm,
                              &work.replacement, &work.written);
  return work;
}
