#include <array>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "container/container.h"
#include "container/failure.h"
#include "fileio/atomic_file.h"
#include "fileio/file_io.h"
#include "fileio/range_copy.h"

namespace {

// A container the tool could not read back is not written.
const char* const kResultTooLarge = kFileTooLarge;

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
Outcome fail_writing(AtomicFile& out, Outcome failed) {
  out.discard();
  return failed;
}

// A container one of the run's earlier containers wrote: two names of the
// run lead to it.
bool written_before(const ContainerFiles& files, const FileId& id) {
  return files.written && files.written->count(id) != 0;
}

// A container that is the error log (by a link or another name) is never
// replaced: nothing but entries goes into the log.
Outcome replaces_the_log(const ContainerFiles& files, const AtomicFile& out) {
  if (!out.replaces_a_file() || !files.log || out.replaced_file() != *files.log)
    return std::nullopt;
  Outcome failed = failure(kWouldOverwriteLog, files.fuz.shown);
  failed->keep_off_the_log = true;
  return failed;
}

// Whether the container there may hold a lip block that a rebuild without
// its lip file would lose. Its header is read whatever the file's size; one
// that cannot be read (permission, an I/O error, no regular file) may hold
// one. Nothing there, or a file that is no container, holds none.
bool may_hold_lip_data(const FileRef& fuz) {
  InputFile container;
  std::vector<unsigned char> header;
  if (Outcome failed = file_platform::open_regular_input(fuz, &container))
    return failed->error != ENOENT && failed->error != ENOTDIR;
  container.size = container.stamp.size;
  if (read_head(container, fuz, kFuzHeaderSize, &header)) return true;
  FuzHeader fields;
  return has_fuz_signature(header.data(), header.size()) &&
         decode_header(header.data(), header.size(), &fields) &&
         fields.lip_size != 0;
}

// Moves the flushed container over the old one; every message names the
// container, never the temporary file.
Outcome move_flushed(AtomicFile& out, const FileRef& fuz,
                     const FileIdSet* written, Effects* effects) {
  int error = 0;
  if (!out.move_into_place(&error)) {
    // The container read was replaced by someone else meanwhile: what was
    // built from it is not theirs to lose.
    if (error == kErrorReplacedMeanwhile && out.target_was_read())
      return fail_writing(out, failure(kFileChanged, fuz.shown));
    // A new container whose name meanwhile leads to one: another name of the
    // run's for it (another letter case, a folder mounted twice) when the
    // run made that one, as one at a time would have found it.
    if (error == EEXIST && !out.replaces_a_file()) {
      FileId there;
      if (written && identity_of(fuz, &there) && written->count(there) != 0)
        return fail_writing(out, failure(kWrittenByThisRun, fuz.shown));
      return fail_writing(out,
                          failure("unable to create file", fuz.shown, error));
    }
    return fail_writing(out,
                        failure("unable to replace file", fuz.shown, error));
  }
  effects->written.push_back(out.new_file());
  return std::nullopt;
}

// Flushes the new container, moves it into place and flushes its folder;
// or, deferred, leaves it to the run with its flush begun.
Outcome finish(std::unique_ptr<AtomicFile> out, const ContainerFiles& files,
               std::int64_t size, Effects* effects) {
  int error = 0;
  if (files.deferred) {
    if (!out->hold_folder(&error))
      return fail_writing(
          *out, failure("unable to write to file", files.fuz.shown, error));
    out->start_write_back();
    effects->pending = std::move(out);
    effects->pending_size = size;
    return std::nullopt;
  }
  if (!out->flush(&error))
    return fail_writing(
        *out, failure("unable to write to file", files.fuz.shown, error));
  if (Outcome failed = move_flushed(*out, files.fuz, files.written, effects))
    return failed;
  if (!out->flush_folder(&error)) return folder_not_flushed(files.fuz, error);
  return std::nullopt;
}

}  // namespace

Outcome move_pending(AtomicFile& out, const FileRef& fuz, int flush_error,
                     const FileIdSet* written, Effects* effects) {
  if (flush_error != 0)
    return fail_writing(
        out, failure("unable to write to file", fuz.shown, flush_error));
  return move_flushed(out, fuz, written, effects);
}

Outcome folder_not_flushed(const FileRef& fuz, int error) {
  return failure("unable to replace file", fuz.shown, error);
}

Outcome replace_audio(const ContainerFiles& files, Effects* effects) {
  InputFile container;
  std::vector<unsigned char> header;
  if (Outcome failed =
          open_input_with_head(files.fuz, kFuzHeaderSize, &container, &header))
    return failed;
  InputFile xwm;
  std::vector<unsigned char> xwm_head;
  if (Outcome failed = open_input_with_head(files.xwm, 4, &xwm, &xwm_head))
    return failed;
  if (!has_fuz_signature(header.data(), header.size()))
    return failure("file is not FUZE format", files.fuz.shown);
  if (!has_riff_signature(xwm_head.data(), xwm_head.size()))
    return failure("file is not xwm format", files.xwm.shown);
  FuzSplit split;
  if (!split_header(header.data(), header.size(),
                    static_cast<std::uint64_t>(container.size), &split))
    return failure(kDamagedContainer, files.fuz.shown);
  if (written_before(files, container.stamp.id()))
    return failure(kWrittenByThisRun, files.fuz.shown);

  if (static_cast<std::int64_t>(split.xwm_offset) + xwm.size > kMaxFileSize)
    return failure(kResultTooLarge, files.fuz.shown);
  auto out = std::make_unique<AtomicFile>();
  int error = 0;
  if (!out->open(files.fuz, &error))
    return failure("unable to open file for writing", files.fuz.shown, error);
  if (Outcome failed = replaces_the_log(files, *out))
    return fail_writing(*out, failed);
  out->expect_target(container.stamp);
  // The header that was checked, from memory: bytes read again from the
  // file could have been rewritten since. Then the lip block unchanged and
  // the new audio whole.
  if (!out->write(header.data(), kFuzHeaderSize, &error))
    return fail_writing(
        *out, failure("unable to write to file", files.fuz.shown, error));
  CopyResult copy =
      copy_checked(container, static_cast<std::int64_t>(split.lip_offset),
                   static_cast<std::int64_t>(split.lip_size), out->fd());
  if (copy.status != CopyResult::kDone)
    return fail_writing(
        *out, copy_failure(copy, files.fuz.shown, "unable to write to file",
                           files.fuz.shown));
  copy = copy_to_end(xwm, 0, out->fd(), CopyOutput::kFlushedLater);
  if (copy.status != CopyResult::kDone)
    return fail_writing(
        *out, copy_failure(copy, files.xwm.shown, "unable to write to file",
                           files.fuz.shown));
  // Windows replaces no file that is still open, not even by this process.
  container.fd.reset();
  xwm.fd.reset();
  return finish(std::move(out), files,
                static_cast<std::int64_t>(split.xwm_offset) + xwm.size,
                effects);
}

Outcome rebuild_container(const ContainerFiles& files, Effects* effects) {
  InputFile xwm;
  if (Outcome failed = open_input(files.xwm, &xwm)) return failed;
  // A lip file too large to record is refused before it is read: one of
  // 2 GiB or more would otherwise fail the read and be left out silently.
  // One that cannot be read is reported on standard error, and the
  // container is built without one; in a folder run a link or a pipe at its
  // name is that container's failure: the run reads no file through one.
  std::vector<unsigned char> lip;
  Outcome lip_failed = read_whole_file(files.lip, kMaxBuiltLipSize, &lip);
  if (lip_failed && lip_failed->what == kFileTooLarge)
    return failure(kLipTooLarge, files.lip.shown);
  if (lip_failed && files.lip.in_tree &&
      (lip_failed->error == kErrorSymbolicLink ||
       lip_failed->error == kErrorNotRegularFile))
    return lip_failed;
  if (lip_failed) {
    // Built without its lip file, a container that holds lip data would
    // lose it: that is a failure, the container left as it was. Where
    // nothing would be lost the container is built without one.
    if (may_hold_lip_data(files.fuz)) return lip_failed;
    effects->notice = lip_failed;
  }
  std::uint32_t lip_size =
      lip_failed ? 0 : static_cast<std::uint32_t>(lip.size());

  if (std::int64_t{kFuzHeaderSize} + lip_size + xwm.size > kMaxFileSize)
    return failure(kResultTooLarge, files.fuz.shown);
  auto out = std::make_unique<AtomicFile>();
  int error = 0;
  if (!out->open(files.fuz, &error))
    return failure("unable to create file", files.fuz.shown, error);
  if (Outcome failed = replaces_the_log(files, *out))
    return fail_writing(*out, failed);
  if (out->replaces_a_file() && written_before(files, out->replaced_file()))
    return fail_writing(*out, failure(kWrittenByThisRun, files.fuz.shown));
  // lip_size fits 16 bits: larger lip files were refused above.
  std::array<unsigned char, kFuzHeaderSize> header =
      encode_header(static_cast<std::uint16_t>(lip_size));
  if (!write_block(*out, header.data(), header.size(), &error))
    return fail_writing(*out, failure("unable to write fuz header to file",
                                      files.fuz.shown, error));
  if (!lip_failed && !write_block(*out, lip.data(), lip_size, &error))
    return fail_writing(*out, failure("unable to write lip data to file",
                                      files.fuz.shown, error));
  if (xwm.size == 0)
    return fail_writing(
        *out, failure("unable to write xwm to file", files.fuz.shown, 0));
  CopyResult copy = copy_to_end(xwm, 0, out->fd(), CopyOutput::kFlushedLater);
  if (copy.status != CopyResult::kDone)
    return fail_writing(
        *out, copy_failure(copy, files.xwm.shown, "unable to write xwm to file",
                           files.fuz.shown));
  xwm.fd.reset();
  return finish(std::move(out), files,
                std::int64_t{kFuzHeaderSize} + lip_size + xwm.size, effects);
}
