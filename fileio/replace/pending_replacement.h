// Replaces a file only once its new contents are complete: they are written
// to a temporary file beside it, flushed to the disk and then renamed over
// it, and the folder is flushed after the rename. Until the rename the old
// file stays as it was; a replacement that fails, or is ended by a signal,
// leaves no trace.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "fileio/access/file_io.h"
#include "fileio/base/temporary_name.h"

class PendingReplacement {
 public:
  PendingReplacement() = default;
  PendingReplacement(const PendingReplacement&) = delete;
  PendingReplacement& operator=(const PendingReplacement&) = delete;
  // Removes the temporary file unless move_into_place() renamed it.
  ~PendingReplacement() { discard(); }

  // Finds the file that `file` finally names (a link the user gave stays a
  // link: the file it leads to is the one replaced; a folder run's name
  // that is a link is refused), checks that it is a regular file this user
  // may write, as writing it in place would, or that nothing is there, asks
  // the guard, and creates the temporary file beside it, readable and
  // writable by its owner only. The replacement holds the folder it lies in
  // until it is done. A failure is `what` with its cause, or the guard's.
  MaybeFailure open(const FileRef& file, const OutputGuard& guard, What what);
  // What open() looks at before it makes the temporary file, and nothing
  // made: a test of a replacement.
  MaybeFailure look(const FileRef& file, const OutputGuard& guard, What what);
  bool replaces_a_file() const { return target_exists_; }
  const FileId& replaced_file() const { return target_id_; }
  // The new file, once moved into place.
  const FileId& new_file() const { return new_id_; }
  // The file at the name when open() looked must still be there when the
  // new one is moved over it (and a name where nothing was must still be
  // free): another program's file put there meanwhile is never lost to the
  // replacement. move_into_place() then fails with
  // Reason::kReplacedMeanwhile. expect() names, after open(), the file the
  // caller saw at the name before (nothing where empty), which must be there
  // instead; `built_from` says the new contents were made from it. It
  // answers at once whether open() found that file there:
  // Reason::kReplacedMeanwhile where it found another or nothing, EEXIST
  // where it found a file and none was seen.
  Cause expect(const std::optional<FileId>& seen, bool built_from);
  bool target_was_read() const { return target_was_read_; }
  // Where a file that another program put at the name came out of the move
  // and could not be put back: it is left under the temporary file's name
  // (as the user can name it), never removed. Empty where none was.
  const std::string& kept_as() const { return kept_as_; }
  // Where the new contents go, at the file's current position.
  int fd() const { return fd_.get(); }
  bool write(const unsigned char* data, std::size_t length, int* error);
  std::int64_t bytes_written() const;
  // Starts writing the new contents to the disk without waiting for it, so
  // that a later flush finds them on their way.
  void start_write_back();
  // Flushes the new contents to the disk: after a crash the file is then
  // the old one or the new one whole.
  bool flush(int* error);
  // Gives the new file the replaced file's owner (where the system allows)
  // and permission bits (set-ID bits only with the owner kept), or the
  // default bits for a new file, and moves it over the old one; a file
  // that did not exist is never moved over one that exists by then
  // (EEXIST). From the rename on, termination signals are held until the
  // run releases them: a run that replaced its file ends as a success, never
  // by a signal. On Windows the move itself is written through.
  bool move_into_place(Cause* cause);
  // Flushes the folder after the move, so that the replacement survives a
  // power cut; a batch that moves many new files flushes each of their
  // folders once.
  bool flush_folder(int* error);
  // Which folder the file lies in, so that one flush serves every file of
  // it (0, 0 where a system needs no folder flushed).
  FileId folder_identity() const;
  // Removes the temporary file now, before anything else is written (a
  // full disk needs its space back for the error log). A file that cannot
  // be removed, or that is no longer the run's own, is named on standard
  // error, so that the user can see to it.
  void discard();

 private:
  // The system's half of open(): finds and checks the file to replace and
  // holds its folder.
  Cause find_target(const FileRef& file);
  // Creates the temporary file under `name` beside the target, watched for
  // termination from before it exists. EEXIST: the name is taken.
  Cause create_temporary(const std::string& name);
  // Once the temporary file is gone or renamed: its watch and its name.
  void forget_temporary();
  // A temporary file that could not be removed, named on standard error as
  // `shown` so that the user can see to it.
  static void tell_not_removed(const std::string& shown, const Cause& cause);
  // The temporary file as the user can name it.
  std::string shown_temporary() const;

  FileDescriptor fd_;
  std::string kept_as_;
  FileId expected_;
  bool target_was_read_ = false;
  bool target_exists_ = false;
  FileId target_id_;
  FileId new_id_;
  int watch_ = -1;  // the temporary file's watch, for termination
#ifdef _WIN32
  // Checks the file found at the name: a regular file this user may write,
  // reached by its own name (or through a link the system did not show as
  // one, which is then followed).
  Cause take_target(bool plain_file_only);
  bool still_expected() const;

  std::wstring target_;
  std::wstring temp_;
  std::wstring folder_;  // with its separator
#else
  // The checks of a file there to be replaced, and what it keeps of it.
  Cause take_target(const FileStamp& st);
  // The replaced file's owner and permission bits, or a new file's.
  bool give_replaced_files_mode(Cause* cause);
  // Renames the new file over the expected one, and over nothing else:
  // 0, or -1 with errno or *cause set.
  int replace_expected(Cause* cause);
  // The regular file at `name` in the folder, looked at as itself just
  // before the replacement acts on the name: every decision about what a
  // name holds (the file expected, what an exchange moved out, what the
  // temporary name holds before it is removed) is made on this look. False
  // where it is no regular file, or with *error set where it cannot be
  // looked at.
  bool regular_file_at(const std::string& name, FileId* id, int* error) const;
  bool holds(const std::string& name, const FileId& expected) const;

  FileDescriptor dir_;        // the folder of the replaced file
  bool dir_readable_ = true;  // else opened only to reach names in it
  std::string shown_folder_;  // the folder as the user can name it
  std::string target_;        // names inside dir_
  std::string temp_;
  unsigned target_mode_ = 0;
  unsigned target_uid_ = 0;
  unsigned target_gid_ = 0;
#endif
};

// Flushes the new contents of every file, several at once (at most one
// more than the machine has cores) so that the disk takes them together,
// and gives each file its error, 0 where it was flushed.
void flush_together(const std::vector<PendingReplacement*>& files,
                    std::vector<int>* errors);
// Flushes the folder of every file moved into place, each folder once, and
// gives each file its folder's error, 0 where it was flushed.
void flush_folders_once(const std::vector<PendingReplacement*>& files,
                        std::vector<int>* errors);

#ifdef _WIN32
// Where a replacement writes on Windows: the replaced file's path and its
// temporary file's, both from the full path (the folder of a drive-relative
// name such as C:voice.fuz is that drive's current folder, not its root),
// and both in the long form when the longer of them would not fit the plain
// limit.
struct ReplacePaths {
  std::wstring target;
  std::wstring temp;
};
ReplacePaths replace_paths(const std::wstring& target,
                           const std::wstring& temp_name);
#endif
