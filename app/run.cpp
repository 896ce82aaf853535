// The run: one command over one container, or over every container of a
// tree, each carried out and written down the same way. A single container
// is a run of one.
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/batch.h"
#include "app/progress.h"
#include "container/container.h"
#include "fileio/access/file_io.h"
#include "fileio/base/termination.h"
#include "fileio/base/words.h"
#include "fileio/log/error_log.h"
#include "fileio/walk/folder_walk.h"

namespace {

// How many replacements a folder run finishes together: their flushes
// overlap, and each folder is flushed once for all of its files. A power
// cut can leave the temporary files of one batch. On Windows each is moved
// into place while its folder is held, so one at a time.
#ifdef _WIN32
constexpr std::size_t kBatchReplacements = 1;
#else
constexpr std::size_t kBatchReplacements = 64;
#endif
static_assert(kBatchReplacements < kMaxTemporaryFiles,
              "every temporary file of a batch is removed by a signal");
constexpr std::int64_t kBatchBytes = std::int64_t{256} << 20;

// What a batch holds back from later containers: descriptors and disk
// space, which its containers would have given back one at a time.
bool batch_may_hold_back(const Cause& cause) {
#ifdef EDQUOT
  if (cause == Cause(EDQUOT)) return true;
#endif
  return cause == Cause(EMFILE) || cause == Cause(ENFILE) ||
         cause == Cause(ENOSPC);
}

// The containers of one run, each done as its own run would do it and
// written down in the order they came.
class ContainerRun {
 public:
  ContainerRun(const RunSettings& settings, ErrorLog& log, bool folder_run)
      : operation_(operation_of(settings)),
        test_only_(settings.test_only),
        log_(log),
        folder_run_(folder_run),
        batch_(folder_run ? kBatchReplacements : 1, kBatchBytes) {
    tally_.tested = test_only_;
  }

  // The command for one container: its answer is written down now, or
  // with the batch its replacement waits in.
  void do_container(ContainerFiles files);
  // Finishes the batch where what it holds may be why a call failed with
  // `cause`, and answers whether it did: the caller tries again, as a run
  // one container at a time would have.
  bool commit_batch_if_it_holds_back(const Cause& cause);
  void commit_batch();
  // A failure that is no container's.
  void write_down(const Failure& failed) { write_entry(log_, failed); }

  Tally& tally() { return tally_; }
  ErrorLog& log() { return log_; }

 private:
  // A container's answer written down: the only place a container's
  // entries are written.
  void write_down(HeldAnswer& answer);

  Operation operation_;
  bool test_only_;
  ErrorLog& log_;
  bool folder_run_;
  Batch batch_;
  FileIdSet written_;
  Tally tally_;
};

void ContainerRun::do_container(ContainerFiles files) {
  files.test_only = test_only_;
  files.guard.log = log_.identified ? &log_.id : nullptr;
  files.guard.written = &written_;
  files.guard.replacing = &batch_.replacing();
  ContainerWork work = work_on_container(operation_, files);
  // Another name of a file that a waiting replacement replaces, or a
  // container short of what the batch holds: it goes once the batch is in
  // place, as it would have gone one at a time. Its temporary file goes
  // first.
  if (work.failed && (work.failed->waits_for_batch ||
                      (batch_.holds_replacements() && work.failed->cause &&
                       batch_may_hold_back(*work.failed->cause)))) {
    work = ContainerWork();
    commit_batch();
    work = work_on_container(operation_, files);
  }
  // An answer waits behind those of the batch, whose entries come first.
  if (!work.replacement && batch_.is_empty()) {
    HeldAnswer answer{files.fuz, std::move(work)};
    write_down(answer);
    return;
  }
  batch_.hold(files.fuz, std::move(work));
  if (batch_.is_full()) commit_batch();
}

bool ContainerRun::commit_batch_if_it_holds_back(const Cause& cause) {
  if (!batch_.holds_replacements() || !batch_may_hold_back(cause)) return false;
  commit_batch();
  return true;
}

void ContainerRun::commit_batch() {
  if (batch_.is_empty()) return;
  for (HeldAnswer& answer : batch_.commit(&written_)) write_down(answer);
  // A signal held over the batch's moves ends a folder run once its entries
  // are written, with no other container begun; a single container's run
  // ends as what it did, its held signal never taking effect.
  if (folder_run_) release_termination_signals();
}

void ContainerRun::write_down(HeldAnswer& answer) {
  const ContainerWork& work = answer.work;
  // A container built without a lip file lost nothing: a folder run says so
  // only where a lip file is there and could not be read, not for each
  // container that never had one.
  if (work.notice && !(folder_run_ && work.notice->cause &&
                       *work.notice->cause == Cause(ENOENT)))
    write_notice(*work.notice);
  if (work.failed) {
    write_entry(log_, *work.failed);
    ++tally_.failed;
  } else {
    ++tally_.done;
  }
  written_.insert(work.written.begin(), work.written.end());
}

// A given file that is the log takes none of the run's entries. A log that
// the run itself made there (through a link named errors.log) was no file
// of the user's: it goes again, so that a container that did not exist
// still does not.
// An extraction's lip file is not counted: it is written only once the
// audio is, and refused as the log then, so every entry before it goes to
// the log.
void divert_entries_if_the_log_is_given(const ContainerFiles& files,
                                        Operation operation, ErrorLog& log) {
  if (!log.identified) return;
  bool lip_counts = files.with_lip && operation != Operation::kExtract;
  for (const FileRef* file : {&files.fuz, &files.xwm, &files.lip}) {
    if (file == &files.lip && !lip_counts) continue;
    FileId id;
    if (identity_of(*file, &id) && divert_entries_if_the_log(log, id)) {
      remove_empty_log_the_run_made(log);
      return;
    }
  }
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

bool lies_under(const std::string& relative, const std::string& folder) {
  return !folder.empty() && relative.size() > folder.size() &&
         relative.compare(0, folder.size(), folder) == 0 &&
         relative[folder.size()] == '/';
}

bool leads_elsewhere(EntryKind kind) {
  return kind == EntryKind::kLink || kind == EntryKind::kLinkToFolder;
}

// A folder run over its tree: the walked tree (the containers for -e, the
// xwm files for -i) and, for -i, the tree of containers.
class TreeRun {
 public:
  TreeRun(const RunSettings& settings, ErrorLog& log)
      : settings_(settings),
        containers_run_(settings, log, true),
        extracting_(operation_of(settings) == Operation::kExtract),
        walked_root_(extracting_ ? settings.fuz_path : settings.xwm_path) {}

  int run();

 private:
  // Every file found, in walk order.
  void walk(TreeListing* listing);
  void found_file(const FoundFile& found);
  void folder_not_read(const std::string& relative, const Cause& cause);
  // The chain's folder that `relative` lies in, opened down to it again
  // once the batch is finished where the batch may be why it could not be.
  const Folder* open_folder_for(FolderChain& chain, const std::string& relative,
                                std::string* failed_at, Cause* cause);
  // A container extracted as Two.FUZ gave Two.xwm: its audio goes back into
  // Two.FUZ, not into a new Two.fuz beside it.
  std::string existing_case_of(const Folder& folder, const std::string& lower,
                               EntryKind* kind, Cause* cause);
  // The container's files for -i, in the tree of containers; false where
  // nothing is to be done with it (a link left alone).
  bool container_side(const std::string& xwm_relative, ContainerFiles* files);

  const RunSettings& settings_;
  ContainerRun containers_run_;
  bool extracting_;
  const std::string& walked_root_;
  Folder walked_;
  Folder containers_;
  // A walked folder that could not be opened: nothing under it is taken.
  std::string failed_folder_;
  // A folder of the container tree that is a link: counted once.
  std::string linked_folder_;
  std::unique_ptr<FolderChain> walked_chain_;
  std::unique_ptr<FolderChain> containers_chain_;
};

const Folder* TreeRun::open_folder_for(FolderChain& chain,
                                       const std::string& relative,
                                       std::string* failed_at, Cause* cause) {
  const Folder* folder = chain.open_down_to(relative, failed_at, cause);
  if (!folder && containers_run_.commit_batch_if_it_holds_back(*cause))
    folder = chain.open_down_to(relative, failed_at, cause);
  return folder;
}

void TreeRun::folder_not_read(const std::string& relative, const Cause& cause) {
  containers_run_.commit_batch();
  containers_run_.write_down(*failure(
      What::kReadFolder,
      relative.empty() ? walked_root_ : join_under(walked_root_, relative),
      cause));
  ++containers_run_.tally().folders_not_read;
}

// The name in lower case is taken whenever it is there, or no other case of
// it is. A name that could not be looked at stops the search with its
// cause: taken for missing, it would give the container a second one
// beside it.
std::string TreeRun::existing_case_of(const Folder& folder,
                                      const std::string& lower, EntryKind* kind,
                                      Cause* cause) {
  *kind = kind_of(folder, lower, cause);
  if (*kind != EntryKind::kMissing || *cause) return lower;
  std::string stem = lower.substr(0, lower.size() - 3);
  for (int upper = 1; upper < 8; ++upper) {
    std::string name = stem;
    name += (upper & 1) ? 'F' : 'f';
    name += (upper & 2) ? 'U' : 'u';
    name += (upper & 4) ? 'Z' : 'z';
    *kind = kind_of(folder, name, cause);
    if (*cause) return lower;
    if (*kind != EntryKind::kMissing) return name;
  }
  *kind = EntryKind::kMissing;
  return lower;
}

bool TreeRun::container_side(const std::string& xwm_relative,
                             ContainerFiles* files) {
  std::string lower = replace_last_four(xwm_relative, ".fuz");
  std::string failed_at;
  Cause cause;
  const Folder* folder =
      open_folder_for(*containers_chain_, lower, &failed_at, &cause);
  if (!folder) {
    if (cause == Cause(Reason::kSymbolicLink)) {
      if (failed_at != linked_folder_)
        ++containers_run_.tally().links_left_alone;
      linked_folder_ = failed_at;
      return false;
    }
    // Every use of its files fails as the system failed this one, with the
    // entry its own run would write.
    files->fuz.shown = join_under(settings_.fuz_path, lower);
    files->fuz.folder_error = cause;
    files->fuz.rule = NameRule::kPlainFileOnly;
    files->lip = files->fuz;
    files->lip.shown = replace_last_four(files->fuz.shown, ".lip");
    return true;
  }
  EntryKind kind;
  Cause look;
  std::string name = existing_case_of(*folder, last_name(lower), &kind, &look);
  if (containers_run_.commit_batch_if_it_holds_back(look))
    name = existing_case_of(*folder, last_name(lower), &kind, &look);
  if (leads_elsewhere(kind)) {
    ++containers_run_.tally().links_left_alone;
    return false;
  }
  std::string relative = sibling(lower, name);
  files->fuz = file_in(*folder, name, join_under(settings_.fuz_path, relative));
  // Its every use fails as the look did: the container fails with it.
  files->fuz.folder_error = look;
  files->lip = file_in(
      *folder, replace_last_four(name, ".lip"),
      join_under(settings_.fuz_path, replace_last_four(relative, ".lip")));
  return true;
}

void TreeRun::found_file(const FoundFile& found) {
  if (found.kind == FoundFile::kLink) {
    ++containers_run_.tally().links_left_alone;
    return;
  }
  if (found.kind == FoundFile::kUnreadableFolder) {
    folder_not_read(found.relative, found.cause);
    return;
  }
  if (lies_under(found.relative, failed_folder_)) return;
  std::string failed_at;
  Cause cause;
  const Folder* folder =
      open_folder_for(*walked_chain_, found.relative, &failed_at, &cause);
  if (!folder) {
    folder_not_read(failed_at, cause);
    failed_folder_ = failed_at;
    return;
  }
  const std::string& relative = found.relative;
  std::string leaf = last_name(relative);
  ContainerFiles files;
  files.with_lip = settings_.with_lip();
  if (extracting_) {
    files.fuz = file_in(*folder, leaf, join_under(walked_root_, relative));
    // A test never opens a device or pipe put at the name since the
    // listing: it spares no look.
    if (!settings_.test_only) files.fuz.listed = Listed::kRegularFile;
    files.xwm = file_in(*folder, replace_last_four(leaf, ".xwm"),
                        replace_last_four(files.fuz.shown, ".xwm"));
    files.xwm.listed = found.outputs[0];
    files.lip = file_in(*folder, replace_last_four(leaf, ".lip"),
                        replace_last_four(files.fuz.shown, ".lip"));
    files.lip.listed = found.outputs[1];
  } else {
    files.xwm = file_in(*folder, leaf, join_under(walked_root_, relative));
    if (!container_side(relative, &files)) return;
  }
  containers_run_.do_container(std::move(files));
}

void TreeRun::walk(TreeListing* listing) {
  // A log among the tree's run files takes no entry, decided before the
  // first. Unlike the single form, the run leaves one its opening made: the
  // listing holds it as a file of the tree, which the run works on as found.
  ErrorLog& log = containers_run_.log();
  auto seen = [&log](const FileId& id) { divert_entries_if_the_log(log, id); };
  // An extraction's outputs are looked at by the listing: the open of
  // each checks what it gets all the same.
  if (extracting_ && !settings_.test_only)
    list_tree(walked_, ".fuz", listing, {".xwm", ".lip"}, seen);
  else
    list_tree(walked_, extracting_ ? ".fuz" : ".xwm", listing, {}, seen);
  std::vector<std::string> temporary_files;
  for (const std::string& relative : listing->temporary_files)
    temporary_files.push_back(join_under(walked_root_, relative));
  if (!extracting_ && settings_.fuz_path != settings_.xwm_path) {
    TreeListing containers;
    list_tree(containers_, nullptr, &containers, {}, seen);
    for (const std::string& relative : containers.temporary_files)
      temporary_files.push_back(join_under(settings_.fuz_path, relative));
  }
  // Another run's, or one that SIGKILL or a power cut ended: it may hold
  // the only copy of an old container, or a file another program put at a
  // container's name, so it is named and never removed.
  for (const std::string& shown : temporary_files)
    write_notice(*failure(What::kEarlierTemporary, shown));
  containers_run_.tally().temporary_files = temporary_files.size();
  walked_chain_ = std::make_unique<FolderChain>(walked_);
  // One folder named twice is opened once: opened again, its name could
  // lead elsewhere by then.
  containers_chain_ = std::make_unique<FolderChain>(
      containers_.is_open() ? containers_ : walked_);
}

int TreeRun::run() {
  Tally& tally = containers_run_.tally();
  ErrorLog& log = containers_run_.log();
  if (Cause cause = open_root_folder(walked_root_, &walked_)) {
    folder_not_read("", cause);
  } else if (!extracting_ && settings_.fuz_path != settings_.xwm_path &&
             (cause = open_root_folder(settings_.fuz_path, &containers_))) {
    containers_run_.write_down(
        *failure(What::kReadFolder, settings_.fuz_path, cause));
    ++tally.folders_not_read;
  } else {
    TreeListing listing;
    walk(&listing);
    Progress progress(listing.found.size());
    std::size_t handled = 0;
    for (FoundFile& found : listing.found) {
      found_file(found);
      std::string().swap(found.relative);
      progress.update(++handled);
    }
    containers_run_.commit_batch();
    progress.summary(tally, log.missed_an_entry);
    return tally.failed == 0 && tally.folders_not_read == 0 ? 0 : 1;
  }
  Progress(0).summary(tally, log.missed_an_entry);
  return 1;
}

}  // namespace

int run_tree(const RunSettings& settings, ErrorLog& log) {
  TreeRun tree(settings, log);
  return tree.run();
}

int run_single(const RunSettings& settings, ErrorLog& log) {
  GivenFolders folders;
  ContainerFiles files;
  files.fuz = folders.file_in_held_folder(settings.fuz_path);
  files.xwm = folders.file_in_held_folder(settings.xwm_path);
  files.with_lip = settings.with_lip();
  if (files.with_lip)
    files.lip = folders.file_in_held_folder(settings.lip_path);
  divert_entries_if_the_log_is_given(files, operation_of(settings), log);
  ContainerRun run(settings, log, false);
  run.do_container(std::move(files));
  run.commit_batch();
  return run.tally().failed == 0 ? 0 : 1;
}

int run(int argc, const char* const* argv) {
  ErrorLog log = open_error_log();
  if (!log.file) {
    explain_missing_log(log);
    return 2;
  }
  RunSettings settings;
  int status;
  if (MaybeFailure failed = read_command(argc, argv, &settings)) {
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
  write_entry(log, *failure_without_path(What::kInternalError, what));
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
