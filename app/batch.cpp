#include "app/batch.h"

#include <cerrno>
#include <utility>

#include "fileio/replace/pending_replacement.h"

namespace {

// Why a flushed new container could not be moved over the old one, as the
// container's entry says it. Every message names the container, and the
// temporary file only where it holds another program's file.
MaybeFailure move_failure(const PendingReplacement& out, const FileRef& fuz,
                          const Cause& cause, const FileIdSet& written) {
  // Another program's file came out of the move and could not be put back
  // where it was: the entry says where it is.
  if (cause == Cause(Reason::kKeptUnderTemporaryName)) {
    MaybeFailure failed =
        failure(out.target_was_read() ? What::kChanged : What::kReplace,
                fuz.shown, cause);
    failed->detail = out.kept_as();
    return failed;
  }
  // The container read was replaced by someone else meanwhile: what was
  // built from it is not theirs to lose.
  if (cause == Cause(Reason::kReplacedMeanwhile) && out.target_was_read())
    return failure(What::kChanged, fuz.shown);
  // A new container whose name meanwhile leads to one: another name of the
  // run's for it (another letter case, a folder mounted twice) when the run
  // made that one, as one at a time would have found it.
  if (cause == Cause(EEXIST) && !out.replaces_a_file()) {
    FileId there;
    if (identity_of(fuz, &there) && written.count(there) != 0)
      return failure(What::kWrittenByThisRun, fuz.shown);
    return failure(What::kCreate, fuz.shown, cause);
  }
  return failure(What::kReplace, fuz.shown, cause);
}

}  // namespace

void Batch::hold(const FileRef& fuz, ContainerWork work) {
  if (PendingReplacement* out = work.replacement.get()) {
    ++held_.replacements;
    held_.bytes += out->bytes_written();
    if (out->replaces_a_file()) held_.replacing.insert(out->replaced_file());
  }
  held_.answers.push_back(HeldAnswer{fuz, std::move(work)});
}

bool Batch::is_full() const {
  return held_.replacements >= most_replacements_ || held_.bytes >= most_bytes_;
}

std::vector<HeldAnswer> Batch::commit(FileIdSet* written) {
  Held done = std::exchange(held_, Held());
  std::vector<PendingReplacement*> flushed;
  std::vector<HeldAnswer*> owners;
  for (HeldAnswer& answer : done.answers)
    if (answer.work.replacement) {
      flushed.push_back(answer.work.replacement.get());
      owners.push_back(&answer);
    }
  std::vector<int> errors;
  flush_together(flushed, &errors);
  std::vector<PendingReplacement*> moved;
  std::vector<HeldAnswer*> moved_owners;
  for (std::size_t i = 0; i < flushed.size(); ++i) {
    HeldAnswer& answer = *owners[i];
    Cause cause = errors[i];
    if (!cause && flushed[i]->move_into_place(&cause)) {
      written->insert(flushed[i]->new_file());
      answer.work.written.push_back(flushed[i]->new_file());
      moved.push_back(flushed[i]);
      moved_owners.push_back(&answer);
      continue;
    }
    answer.work.failed =
        errors[i] != 0 ? failure(What::kWrite, answer.fuz.shown, errors[i])
                       : move_failure(*flushed[i], answer.fuz, cause, *written);
    // The temporary file goes before the entry is written: on a full disk
    // the log needs the space it held.
    answer.work.replacement.reset();
  }
  flush_folders_once(moved, &errors);
  // A container moved into place whose folder could not be flushed: the new
  // one is there, not yet sure to survive a power cut.
  for (std::size_t i = 0; i < moved.size(); ++i)
    if (errors[i] != 0)
      moved_owners[i]->work.failed =
          failure(What::kReplace, moved_owners[i]->fuz.shown, errors[i]);
  for (HeldAnswer& answer : done.answers) answer.work.replacement.reset();
  return std::move(done.answers);
}
