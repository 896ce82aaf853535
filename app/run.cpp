// The run: one command over one container, or over every container of a
// tree, each carried out and written down the same way.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/progress.h"
#include "container/container.h"
#include "fileio/atomic_file.h"
#include "fileio/error_log.h"
#include "fileio/file_io.h"
#include "fileio/folder_walk.h"
#include "fileio/termination.h"

namespace {

// A container's answer written down: the only place a container's entries
// are written. True when it was done.
bool report(const Outcome& failed, const Effects& effects, ErrorLog& log,
            FileIdSet* written) {
  if (effects.notice) write_notice(*effects.notice);
  if (failed) write_entry(log, *failed);
  if (written) written->insert(effects.written.begin(), effects.written.end());
  return !failed;
}

// One container's command, and its answer written down. A signal held over
// a replacement's rename ends a folder run once the entry is written, with
// that container done and no other begun; a single container's run ends as
// what it did, its held signal never taking effect.
bool carry_out_and_report(Operation operation, const ContainerFiles& files,
                          ErrorLog& log, FileIdSet* written) {
  Effects effects;
  Outcome failed = carry_out(operation, files, &effects);
  bool done = report(failed, effects, log, written);
  if (written) release_termination_signals();
  return done;
}

// How many replacements of a folder run finish together: their flushes
// overlap, and each folder is flushed once for all of its files. A power
// cut can leave the temporary files of one batch. On Windows each is moved
// into place while its folder is held, so one at a time.
#ifdef _WIN32
constexpr std::size_t kBatchContainers = 1;
#else
constexpr std::size_t kBatchContainers = 64;
#endif
static_assert(kBatchContainers < kMaxTemporaryFiles,
              "every temporary file of a batch is removed by a signal");
constexpr std::int64_t kBatchBytes = std::int64_t{256} << 20;

// A container of a batch, in walk order, its answer kept until the batch is
// done, so that entries keep that order.
struct Waiting {
  FileRef fuz;
  Outcome failed;
  Effects effects;
};

// An entry appended to a log that is one of the run's own files would
// change a file the run must leave as it was on failure: its entries go to
// standard error. A log that the run itself made there (through a link
// named errors.log) was no file of the user's: it goes again, so that a
// container that did not exist still does not.
void keep_own_files_from_the_log(const ContainerFiles& files, ErrorLog& log) {
  if (!log.identified) return;
  for (const FileRef* file : {&files.fuz, &files.xwm, &files.lip}) {
    if (file == &files.lip && !files.with_lip) continue;
    FileId id;
    if (!identity_of(*file, &id) || id != log.id) continue;
    log.to_standard_error = true;
    // What goes is the file the log's opening made, wherever the links
    // named errors.log led: never a link of the user's.
    std::error_code ec;
    std::filesystem::path made =
        std::filesystem::canonical(native_path("errors.log"), ec);
    FileId made_id;
    if (log.created && !ec &&
        identity_of(file_as_given(made.u8string()), &made_id) &&
        made_id == log.id && std::filesystem::file_size(made, ec) == 0 && !ec)
      std::filesystem::remove(made, ec);
    return;
  }
}

int run_single(const RunSettings& settings, ErrorLog& log) {
  ContainerFiles files;
  files.fuz = file_as_given(settings.fuz_path);
  files.xwm = file_as_given(settings.xwm_path);
  files.lip = file_as_given(settings.lip_path);
  files.with_lip = settings.with_lip();
  files.log = log.identified ? &log.id : nullptr;
  keep_own_files_from_the_log(files, log);
  return carry_out_and_report(settings.operation, files, log, nullptr) ? 0 : 1;
}

// The relative path's last name, and the folder part before it.
std::string last_name(const std::string& relative) {
  std::size_t slash = relative.find_last_of('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

std::string sibling(const std::string& relative, const std::string& name) {
  std::size_t slash = relative.find_last_of('/');
  return slash == std::string::npos ? name
                                    : relative.substr(0, slash + 1) + name;
}

// A container extracted as Two.FUZ gave Two.xwm: its audio goes back into
// Two.FUZ, not into a new Two.fuz beside it. The name in lower case is taken
// whenever it is there, or no other case of it is. A name that could not be
// looked at stops the search with its error: taken for missing, it would
// give the container a second one beside it.
std::string existing_case_of(const Folder& folder, const std::string& lower,
                             EntryKind* kind, int* error) {
  *kind = kind_of(folder, lower, error);
  if (*kind != EntryKind::kMissing || *error != 0) return lower;
  std::string stem = lower.substr(0, lower.size() - 3);
  for (int upper = 1; upper < 8; ++upper) {
    std::string name = stem;
    name += (upper & 1) ? 'F' : 'f';
    name += (upper & 2) ? 'U' : 'u';
    name += (upper & 4) ? 'Z' : 'z';
    *kind = kind_of(folder, name, error);
    if (*error != 0) return lower;
    if (*kind != EntryKind::kMissing) return name;
  }
  *kind = EntryKind::kMissing;
  return lower;
}

bool is_link(EntryKind kind) {
  return kind == EntryKind::kLink || kind == EntryKind::kLinkToFolder;
}

// A folder run over its tree: the walked tree (the containers for -e, the
// xwm files for -i) and, for -i, the tree of containers.
class TreeRun {
 public:
  TreeRun(const RunSettings& settings, ErrorLog& log)
      : settings_(settings),
        log_(log),
        extracting_(settings.operation == Operation::kExtract),
        walked_root_(extracting_ ? settings.fuz_path : settings.xwm_path) {}

  int run();

 private:
  void take(const FoundFile& found);
  void insert(const ContainerFiles& files);
  // Flushes the batch's new containers, moves them into place, flushes
  // their folders and writes their answers down.
  void finish_batch();
  void folder_not_read(const std::string& relative, int error);
  // Where what the batch holds may be why a call failed with `error`,
  // finishes the batch and answers true: the caller tries again, as a run
  // one container at a time would have.
  bool finished_batch_for(int error);
  // The chain's folder holding `relative`, opened again once the batch is
  // finished where the batch may be why it could not be opened.
  const Folder* folder_holding(FolderChain& chain, const std::string& relative,
                               std::string* failed_at, int* error);
  // The container's files for -i, in the tree of containers; false where
  // nothing is to be done with it (a link left alone).
  bool containers_side(const std::string& xwm_relative, ContainerFiles* files);

  const RunSettings& settings_;
  ErrorLog& log_;
  bool extracting_;
  const std::string& walked_root_;
  Folder walked_;
  Folder containers_;
  FileIdSet written_;
  Tally tally_;
  // A walked folder that could not be opened: nothing under it is taken.
  std::string failed_folder_;
  // A folder of the container tree that is a link: counted once.
  std::string linked_folder_;
  std::unique_ptr<FolderChain> walked_chain_;
  std::unique_ptr<FolderChain> containers_chain_;
  std::vector<Waiting> batch_;
  std::size_t batch_pending_ = 0;
  std::int64_t batch_bytes_ = 0;
  // The containers a batch replaces, as they were.
  std::vector<FileId> batch_replaced_;
};

// What a batch holds back from later containers: descriptors and disk
// space, which its containers would have given back one at a time.
bool batch_may_hold_back(int error) {
#ifdef EDQUOT
  if (error == EDQUOT) return true;
#endif
  return error == EMFILE || error == ENFILE || error == ENOSPC;
}

bool lies_under(const std::string& relative, const std::string& folder) {
  return !folder.empty() && relative.size() > folder.size() &&
         relative.compare(0, folder.size(), folder) == 0 &&
         relative[folder.size()] == '/';
}

bool TreeRun::finished_batch_for(int error) {
  if (batch_pending_ == 0 || !batch_may_hold_back(error)) return false;
  finish_batch();
  return true;
}

const Folder* TreeRun::folder_holding(FolderChain& chain,
                                      const std::string& relative,
                                      std::string* failed_at, int* error) {
  const Folder* folder = chain.folder_holding(relative, failed_at, error);
  if (!folder && finished_batch_for(*error))
    folder = chain.folder_holding(relative, failed_at, error);
  return folder;
}

void TreeRun::folder_not_read(const std::string& relative, int error) {
  finish_batch();
  write_entry(log_,
              *failure("unable to read folder",
                       relative.empty() ? walked_root_
                                        : join_under(walked_root_, relative),
                       error));
  ++tally_.folders_not_read;
}

bool TreeRun::containers_side(const std::string& xwm_relative,
                              ContainerFiles* files) {
  std::string lower = replace_last_four(xwm_relative, ".fuz");
  std::string failed_at;
  int error = 0;
  const Folder* folder =
      folder_holding(*containers_chain_, lower, &failed_at, &error);
  if (!folder) {
    if (error == kErrorSymbolicLink) {
      if (failed_at != linked_folder_) ++tally_.links_left_alone;
      linked_folder_ = failed_at;
      return false;
    }
    // Every open of its files fails as the system failed this one, with
    // the entry its own run would write.
    files->fuz = file_as_given(lower);
    files->fuz.shown = join_under(settings_.fuz_path, lower);
    files->fuz.unreachable = error;
    files->lip = files->fuz;
    files->lip.shown = replace_last_four(files->fuz.shown, ".lip");
    return true;
  }
  EntryKind kind;
  int look_error = 0;
  std::string name =
      existing_case_of(*folder, last_name(lower), &kind, &look_error);
  if (finished_batch_for(look_error)) {
    look_error = 0;
    name = existing_case_of(*folder, last_name(lower), &kind, &look_error);
  }
  if (is_link(kind)) {
    ++tally_.links_left_alone;
    return false;
  }
  std::string relative = sibling(lower, name);
  files->fuz = file_in(*folder, name, join_under(settings_.fuz_path, relative));
  // Its every open fails as the look did: the container fails with it.
  files->fuz.unreachable = look_error;
  files->lip = file_in(
      *folder, replace_last_four(name, ".lip"),
      join_under(settings_.fuz_path, replace_last_four(relative, ".lip")));
  return true;
}

void TreeRun::take(const FoundFile& found) {
  if (found.kind == FoundFile::kLink) {
    ++tally_.links_left_alone;
    return;
  }
  if (found.kind == FoundFile::kUnreadableFolder) {
    folder_not_read(found.relative, found.error);
    return;
  }
  if (lies_under(found.relative, failed_folder_)) return;
  std::string failed_at;
  int error = 0;
  const Folder* folder =
      folder_holding(*walked_chain_, found.relative, &failed_at, &error);
  if (!folder) {
    folder_not_read(failed_at, error);
    failed_folder_ = failed_at;
    return;
  }
  const std::string& relative = found.relative;
  std::string leaf = last_name(relative);
  ContainerFiles files;
  files.with_lip = settings_.with_lip();
  files.log = log_.identified ? &log_.id : nullptr;
  files.written = &written_;
  if (extracting_) {
    files.fuz = file_in(*folder, leaf, join_under(walked_root_, relative));
    files.xwm = file_in(*folder, replace_last_four(leaf, ".xwm"),
                        replace_last_four(files.fuz.shown, ".xwm"));
    files.lip = file_in(*folder, replace_last_four(leaf, ".lip"),
                        replace_last_four(files.fuz.shown, ".lip"));
  } else {
    files.xwm = file_in(*folder, leaf, join_under(walked_root_, relative));
    if (!containers_side(relative, &files)) return;
    insert(files);
    return;
  }
  if (carry_out_and_report(settings_.operation, files, log_, &written_))
    ++tally_.done;
  else
    ++tally_.failed;
}

bool batch_may_be_the_cause(const Outcome& failed) {
  return failed && batch_may_hold_back(failed->error);
}

void TreeRun::insert(const ContainerFiles& files) {
  // A container named twice in one batch (two xwm files for one new
  // container) waits for the first to be in place, and then fails as it
  // would have one at a time.
  for (const Waiting& waiting : batch_)
    if (waiting.fuz.shown == files.fuz.shown) {
      finish_batch();
      break;
    }
  ContainerFiles deferred = files;
  deferred.deferred = true;
  auto prepare = [this, &deferred] {
    Waiting waiting;
    waiting.fuz = deferred.fuz;
    waiting.failed = carry_out(settings_.operation, deferred, &waiting.effects);
    return waiting;
  };
  Waiting waiting = prepare();
  AtomicFile* out = waiting.effects.pending.get();
  // Another name of a container the batch replaces (a hard link, or a name
  // in another letter case on a system that ignores case): taken once that
  // one is in place, as one at a time.
  bool named_before = out && out->replaces_a_file() &&
                      std::find(batch_replaced_.begin(), batch_replaced_.end(),
                                out->replaced_file()) != batch_replaced_.end();
  if (named_before ||
      (batch_pending_ > 0 && batch_may_be_the_cause(waiting.failed))) {
    // Its temporary file goes before the batch is finished.
    waiting.effects.pending.reset();
    finish_batch();
    waiting = prepare();
  }
  if (AtomicFile* pending = waiting.effects.pending.get()) {
    ++batch_pending_;
    batch_bytes_ += waiting.effects.pending_size;
    if (pending->replaces_a_file())
      batch_replaced_.push_back(pending->replaced_file());
  }
  batch_.push_back(std::move(waiting));
  if (batch_pending_ >= kBatchContainers || batch_bytes_ >= kBatchBytes)
    finish_batch();
}

void TreeRun::finish_batch() {
  if (batch_.empty()) return;
  std::vector<AtomicFile*> outs;
  std::vector<Waiting*> owners;
  for (Waiting& waiting : batch_)
    if (waiting.effects.pending) {
      outs.push_back(waiting.effects.pending.get());
      owners.push_back(&waiting);
    }
  std::vector<int> errors;
  flush_together(outs, &errors);
  std::vector<AtomicFile*> moved;
  std::vector<Waiting*> moved_owners;
  for (std::size_t i = 0; i < outs.size(); ++i) {
    Waiting& waiting = *owners[i];
    waiting.failed = move_pending(*outs[i], waiting.fuz, errors[i], &written_,
                                  &waiting.effects);
    if (waiting.failed) continue;
    // Known as the run's own before the next move, which may find it.
    written_.insert(waiting.effects.written.begin(),
                    waiting.effects.written.end());
    moved.push_back(outs[i]);
    moved_owners.push_back(&waiting);
  }
  flush_folders_once(moved, &errors);
  for (std::size_t i = 0; i < moved.size(); ++i)
    if (errors[i] != 0)
      moved_owners[i]->failed =
          folder_not_flushed(moved_owners[i]->fuz, errors[i]);
  for (Waiting& waiting : batch_) {
    if (report(waiting.failed, waiting.effects, log_, &written_))
      ++tally_.done;
    else
      ++tally_.failed;
  }
  batch_.clear();
  batch_pending_ = 0;
  batch_bytes_ = 0;
  batch_replaced_.clear();
  release_termination_signals();
}

int TreeRun::run() {
  if (int error = open_root_folder(walked_root_, &walked_)) {
    folder_not_read("", error);
  } else if (!extracting_ && settings_.fuz_path != settings_.xwm_path &&
             (error = open_root_folder(settings_.fuz_path, &containers_))) {
    write_entry(log_,
                *failure("unable to read folder", settings_.fuz_path, error));
    ++tally_.folders_not_read;
  } else {
    const FileId* log_id = log_.identified ? &log_.id : nullptr;
    TreeListing listing;
    list_tree(walked_, extracting_ ? ".fuz" : ".xwm", log_id, &listing);
    // The log among the tree's own files takes none of their entries,
    // decided before the first one is written.
    if (!extracting_ && log_id && settings_.fuz_path != settings_.xwm_path) {
      TreeListing containers;
      list_tree(containers_, nullptr, log_id, &containers);
      listing.holds_log = listing.holds_log || containers.holds_log;
    }
    if (listing.holds_log) log_.to_standard_error = true;
    walked_chain_ = std::make_unique<FolderChain>(walked_);
    // One folder named twice is opened once: opened again, its name could
    // lead elsewhere by then.
    containers_chain_ = std::make_unique<FolderChain>(
        containers_.is_open() ? containers_ : walked_);
    Progress progress(listing.found.size());
    std::size_t handled = 0;
    for (FoundFile& found : listing.found) {
      take(found);
      std::string().swap(found.relative);
      progress.update(++handled);
    }
    finish_batch();
    progress.summary(tally_, log_.missed_an_entry);
    return tally_.failed == 0 && tally_.folders_not_read == 0 ? 0 : 1;
  }
  Progress(0).summary(tally_, log_.missed_an_entry);
  return 1;
}

}  // namespace

int run_tree(const RunSettings& settings, ErrorLog& log) {
  TreeRun tree(settings, log);
  return tree.run();
}

int run(int argc, const char* const* argv) {
  prepare_for_termination_signals();
  ErrorLog log = open_error_log();
  if (!log.file) {
    explain_missing_log(log);
    return 2;
  }
  RunSettings settings;
  int status;
  if (Outcome failed = read_command(argc, argv, &settings)) {
    write_entry(log, *failed);
    status = 1;
  } else {
    status =
        settings.tree ? run_tree(settings, log) : run_single(settings, log);
  }
  close_error_log(log);
  return status;
}

int internal_error(const std::string& what) {
  ErrorLog log = open_error_log();
  if (!log.file) return 2;
  write_entry(log, *failure_without_path("internal error: " + what));
  close_error_log(log);
  return 1;
}

int run_guarded(int argc, const char* const* argv) {
  // Nothing may leave the tool as an exception: every run ends with one of
  // its documented statuses, and status 1 always comes with a message.
  try {
    return run(argc, argv);
  } catch (const std::exception& caught) {
    return internal_error(caught.what());
  } catch (...) {
    return internal_error("unknown exception");
  }
}
