/*
 * Methods of PendingReplacement that write a replacement into a temporary file next to its target,
 * plus helpers that flush many of them. `open` runs `look` first, so a folder error, a failed
 * lookup or a guard refusal stops it before any temporary is made. `expect` later compares the
 * caller's view of the target with the identity `look` found. `flush_together` and
 * `flush_folders_once` work on batches, with one error slot per file.
 */
#include "fileio/replace/pending_replacement.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "fileio/base/termination.h"
#include "fileio/base/words.h"

MaybeFailure PendingReplacement::look(const FileRef& file,
                                      const OutputGuard& guard, What what) {
  if (file.folder_error) return failure(what, file.shown, file.folder_error);
  if (Cause cause = find_target(file)) return failure(what, file.shown, cause);
  // Only an existing target goes to the guard; a missing one passes with no failure.
  return target_exists_ ? guard_output(guard, file, target_id_) : std::nullopt;
}

MaybeFailure PendingReplacement::open(const FileRef& file,
                                      const OutputGuard& guard, What what) {
  if (MaybeFailure refused = look(file, guard, what)) return refused;
  // Names are drawn afresh until one is free; a name another run drew too
  // is taken by one of them only.
  const int kAttempts = 16;
  Cause cause;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    cause = create_temporary(temporary_file_name());
    // Only a name clash draws again; success or any other cause ends the loop, and after 16
    // clashes the last EEXIST is reported.
    if (cause != Cause(EEXIST)) break;
  }
  return cause ? failure(what, file.shown, cause) : std::nullopt;
}

Cause PendingReplacement::expect(const std::optional<FileId>& seen,
                                 bool built_from) {
  target_was_read_ = built_from;
  // No identity seen means the caller expected no target, so one found now answers EEXIST.
  if (!seen) return target_exists_ ? Cause(EEXIST) : Cause();
  expected_ = *seen;
  if (!target_exists_ || target_id_ != *seen) return Reason::kReplacedMeanwhile;
  return Cause();
}

void PendingReplacement::tell_not_removed(const std::string& shown,
                                          const Cause& cause) {
  write_notice(*failure(What::kRemoveTemporary, shown, cause));
}

bool PendingReplacement::write(const unsigned char* data, std::size_t length,
                               int* error) {
  return write_all(fd_.get(), data, length, error);
}

std::int64_t PendingReplacement::bytes_written() const {
  int error = 0;
  // A failed position query (negative) counts as 0 bytes.
  return std::max<std::int64_t>(file_position(fd_.get(), &error), 0);
}

void PendingReplacement::forget_temporary() {
  forget_temporary_file(watch_);
  watch_ = -1;
  temp_.clear();
}

void flush_together(const std::vector<PendingReplacement*>& files,
                    std::vector<int>* errors) {
  errors->assign(files.size(), 0);
  std::atomic<std::size_t> next{0};
  auto flush_some = [&files, errors, &next] {
    // fetch_add hands each index to exactly one thread, so no file is flushed twice.
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
      int error = 0;
      if (!files[i]->flush(&error)) (*errors)[i] = error != 0 ? error : EIO;
    }
  };
  // With 3 files and 8 cores this gives 3: two started threads plus this one. A hardware count of
  // 0 leaves this thread alone.
  std::size_t helpers = std::min<std::size_t>(
      files.size(), std::thread::hardware_concurrency() + 1);
  std::vector<std::thread> threads;
  // A thread that cannot be started leaves its share to the others, this
  // one among them.
  keep_termination_signals_from_new_threads();
  for (std::size_t i = 1; i < helpers; ++i) {
    try {
      threads.emplace_back(flush_some);
    } catch (const std::system_error&) {
      break;
    }
  }
  end_keeping_termination_signals_from_new_threads();
  flush_some();
  for (std::thread& thread : threads) thread.join();
}

void flush_folders_once(const std::vector<PendingReplacement*>& files,
                        std::vector<int>* errors) {
  errors->assign(files.size(), 0);
  std::vector<std::pair<FileId, int>> flushed;
  for (std::size_t i = 0; i < files.size(); ++i) {
    FileId folder = files[i]->folder_identity();
    auto same = std::find_if(flushed.begin(), flushed.end(),
                             [&folder](auto& f) { return f.first == folder; });
    // A zero FileId never matches, so each such folder is flushed on its own; others reuse the
    // first flush's error.
    if (same != flushed.end() && folder != FileId{}) {
      (*errors)[i] = same->second;
      continue;
    }
    int error = 0;
    if (!files[i]->flush_folder(&error))
      (*errors)[i] = error != 0 ? error : EIO;
    flushed.emplace_back(folder, (*errors)[i]);
  }
}
