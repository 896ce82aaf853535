#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>
#endif

#include <cerrno>
#include <cstdio>
#include <string>

#include "fileio/base/termination.h"
#include "fileio/folder/folder.h"
#include "fileio/replace/pending_replacement.h"

namespace {

// A folder that only takes new names (append-only) or none (immutable)
// would keep the temporary file: it could be neither renamed nor removed.
Cause folder_refuses_replacements(int folder) {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
  int flags = 0;
  if (ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 &&
      (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0)
    return EPERM;
#else
  (void)folder;
#endif
  return Cause();
}

// A new file goes only where nothing is: a file that appeared at its name
// since the replacement began (another name of the run's for one file, such
// as another letter case or a folder mounted twice, or another program's
// file) would be lost without a word if renamed over.
int move_to_free_name(int folder, const char* from, const char* to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  int result = renameat2(folder, from, folder, to, RENAME_NOREPLACE);
  // A file system that cannot refuse it answers EINVAL, an old kernel
  // ENOSYS, and a sandbox that does not know the call often EPERM; a real
  // refusal comes again from the rename below.
  if (result == 0 || (errno != EINVAL && errno != ENOSYS && errno != EPERM))
    return result;
#endif
  // Looked at first, which keeps the run's own names apart, as the run is
  // the one making them.
  struct stat st {};
  if (fstatat(folder, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return renameat(folder, from, folder, to);
}

#ifdef __linux__
// Opens the file at `name` for a flush only where it is the regular file
// `expected`: the name is reached as itself (a link is not followed) and
// nothing there is opened before it is known, so that a pipe or a device
// another program put there since the move is never opened (a pipe's writer
// would be let go, a tape would rewind). The file is then opened through
// the process's own view of that reach, which names that file and no
// other. -1 where it is not there, or where the system has no such view.
int open_to_flush(int folder, const std::string& name, const FileId& expected) {
  FileDescriptor reach(
      openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!reach || fstat(reach.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      stamp_from(st).id() != expected)
    return -1;
  std::string view = "/proc/self/fd/" + std::to_string(reach.get());
  int fd = open(view.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) fd = open(view.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  return fd;
}
#endif

}  // namespace

void PendingReplacement::discard() {
  if (temp_.empty()) return;
  // The name is removed only while it holds the run's own new file, or the
  // old container an exchange moved out, looked at just before: a file
  // another program renamed there meanwhile is left where it is, and named.
  FileId own = new_id_;
  FileStamp look;
  if (fd_ && stamp_with_birth(fd_.get(), "", AT_EMPTY_PATH, &look) == 0)
    own = look.id();
  fd_.reset();
  std::string shown = shown_temporary();
  FileId there;
  int looked = 0;
  bool own_file = regular_file_at(temp_, &there, &looked) &&
                  (there == own || ((target_exists_ || target_was_read_) &&
                                    there == expected_));
  if (!own_file) {
    // Let go of first: the notice may wait on standard error with signals
    // let through, and the signal cleanup must not remove the file either.
    forget_temporary();
    if (looked != ENOENT)
      tell_not_removed(
          shown, looked != 0 ? Cause(looked) : Cause(Reason::kNotTheRunsFile));
    return;
  }
  if (unlinkat(dir_.get(), temp_.c_str(), 0) != 0 && errno != ENOENT)
    tell_not_removed(shown, errno);
  // Only now: a signal during the removal must still find the name.
  forget_temporary();
}

std::string PendingReplacement::shown_temporary() const {
  return shown_folder_ + "/" + temp_;
}

Cause PendingReplacement::find_target(const FileRef& file) {
  // A name the user gave leads where its links lead; a folder run's name is
  // the file in the folder it holds, never what a link there leads to.
  FileRef target = file;
  Folder link_folder;
  if (file.rule == NameRule::kAnyFile)
    if (Cause cause =
            follow_links(file, LinkTrust::kAny, &link_folder, &target))
      return cause;
  int folder = folder_descriptor(target);
  // Held by the replacement itself: the run may let go of the folder before
  // the batch is done. Read access lets it be flushed and its flags be
  // read; a folder this user may write and enter but not list is reached
  // without it.
  dir_ =
      FileDescriptor(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  dir_readable_ = static_cast<bool>(dir_);
  if (!dir_) dir_ = FileDescriptor(fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!dir_) return errno;
  target_ = target.name;
  std::size_t slash = target.shown.find_last_of('/');
  shown_folder_ =
      slash == std::string::npos ? "." : target.shown.substr(0, slash);
  FileStamp st;
  if (stamp_with_birth(dir_.get(), target_.c_str(), AT_SYMLINK_NOFOLLOW, &st) !=
      0) {
    if (errno != ENOENT) return errno;
    // "name/" names a folder, which is never replaced: nothing there is
    // no folder to make either.
    if (target_.back() == '/') return ENOENT;
    target_exists_ = false;
  } else if (S_ISLNK(st.mode)) {
    // A link here is a folder run's, or one put at the name since its links
    // were followed.
    return file.rule == NameRule::kPlainFileOnly ? Cause(Reason::kSymbolicLink)
                                                 : Cause(ELOOP);
  } else {
    target_exists_ = true;
    if (Cause cause = take_target(st)) return cause;
  }
  return dir_readable_ ? folder_refuses_replacements(dir_.get()) : Cause();
}

Cause PendingReplacement::take_target(const FileStamp& st) {
  // Only a regular file is replaced: a device, a pipe or a socket at that
  // name would become a plain file, and a folder cannot be.
  if (!S_ISREG(st.mode)) return S_ISDIR(st.mode) ? EISDIR : EINVAL;
  // The rename needs only the folder's permission; the file's own
  // protection (a read-only mode, a read-only or immutable file) must
  // count as it would for writing the file in place.
  FileDescriptor probe(
      openat(dir_.get(), target_.c_str(),
             O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!probe) return errno;
  target_mode_ = st.mode & 07777;
  target_id_ = st.id();
  target_uid_ = st.uid;
  target_gid_ = st.gid;
  expected_ = target_id_;
  return Cause();
}

Cause PendingReplacement::create_temporary(const std::string& name) {
  temp_ = name;
  watch_ = watch_temporary_file(dir_.get(), temp_.c_str());
  if (watch_ < 0) {
    // More in flight than a signal could clean up: none is made.
    temp_.clear();
    return EMFILE;
  }
  int fd = openat(dir_.get(), temp_.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    int error = errno;
    forget_temporary();
    return error;
  }
  fd_ = FileDescriptor(fd);
  return Cause();
}

bool PendingReplacement::flush(int* error) {
  if (retry_interrupted([&] { return fsync(fd_.get()); }) == 0) return true;
  *error = errno;
  return false;
}

bool PendingReplacement::regular_file_at(const std::string& name, FileId* id,
                                         int* error) const {
  FileStamp look;
  if (stamp_with_birth(dir_.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, &look) !=
      0) {
    *error = errno;
    return false;
  }
  *id = look.id();
  return S_ISREG(look.mode);
}

bool PendingReplacement::holds(const std::string& name,
                               const FileId& expected) const {
  FileId there;
  int error = 0;
  return regular_file_at(name, &there, &error) && there == expected;
}

bool PendingReplacement::flush_folder(int* error) {
  int result = 0;
  if (dir_readable_) {
    result = retry_interrupted([&] { return fsync(dir_.get()); });
  } else {
#ifdef __linux__
    // A folder that cannot be opened for reading cannot be flushed on its
    // own: its whole file system is, through the new file. Where the name
    // no longer leads to it, every file system is.
    FileDescriptor file(open_to_flush(dir_.get(), target_, new_id_));
    if (file)
      result = syncfs(file.get());
    else
      sync();
#else
    sync();
#endif
  }
  // Some file systems cannot flush a folder at all, and say so with EINVAL:
  // there is nothing more to do there.
  if (result == 0 || errno == EINVAL) return true;
  *error = errno;
  return false;
}

FileId PendingReplacement::folder_identity() const {
  struct stat st {};
  if (fstat(dir_.get(), &st) != 0) return FileId{};
  return stamp_from(st).id();
}

void PendingReplacement::start_write_back() {
#ifdef __linux__
  (void)sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

bool PendingReplacement::give_replaced_files_mode(Cause* cause) {
  FileStamp st;
  if (stamp_with_birth(fd_.get(), "", AT_EMPTY_PATH, &st) != 0) {
    *cause = errno;
    return false;
  }
  new_id_ = st.id();
  mode_t mode;
  if (target_exists_) {
    if (st.uid != target_uid_ || st.gid != target_gid_) {
      // Refused unless this user may: the file then belongs to whoever
      // replaced it, as with any editor that writes a new file.
      if (fchown(fd_.get(), target_uid_, target_gid_) != 0 ||
          stamp_with_birth(fd_.get(), "", AT_EMPTY_PATH, &st) != 0)
        st.uid = static_cast<unsigned>(-1);
    }
    mode = static_cast<mode_t>(target_mode_);
    // Set-ID bits would hand the replaced file's rights to a new owner.
    if (st.uid != target_uid_ || st.gid != target_gid_)
      mode &= static_cast<mode_t>(~(S_ISUID | S_ISGID));
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = static_cast<mode_t>(0666 & ~mask);
  }
  if (fchmod(fd_.get(), mode) == 0) return true;
  *cause = errno;
  return false;
}

bool PendingReplacement::move_into_place(Cause* cause) {
  if (!give_replaced_files_mode(cause)) return false;
  int error = 0;
  if (!fd_.close(&error)) {
    *cause = error;
    return false;
  }
  if ((target_exists_ || target_was_read_) && !holds(target_, expected_)) {
    *cause = Reason::kReplacedMeanwhile;
    return false;
  }
  // From here a signal waits: ended by one, the run must have left the old
  // file, and after the rename it no longer has.
  hold_termination_signals();
  int result = retry_interrupted(
      [&] {
        return target_exists_ ? replace_expected(cause)
                              : move_to_free_name(dir_.get(), temp_.c_str(),
                                                  target_.c_str());
      },
      [&](int answer) { return answer != 0 && !*cause; });
  if (result != 0) {
    if (!*cause) *cause = errno;
    return false;
  }
  forget_temporary();
  return true;
}

int PendingReplacement::replace_expected(Cause* cause) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
  // The new file and whatever is at the name change places in one step;
  // what came out is looked at, and goes back unless it is the file
  // expected: a file another program put there after the last look is never
  // lost. Where the file system cannot exchange, the look and the rename
  // stay two steps.
  if (renameat2(dir_.get(), temp_.c_str(), dir_.get(), target_.c_str(),
                RENAME_EXCHANGE) == 0) {
    if (holds(temp_, expected_)) {
      // The old file, under the temporary file's name: named on standard
      // error where it cannot be removed, so that the user can.
      if (unlinkat(dir_.get(), temp_.c_str(), 0) != 0)
        tell_not_removed(shown_temporary(), errno);
      return 0;
    }
    *cause = Reason::kReplacedMeanwhile;
    // What came out is another program's: it stays under the temporary
    // name, never removed, where it cannot be put back, and so does a file
    // renamed to the container's name between the two exchanges, which
    // then comes back instead of the new one.
    if (renameat2(dir_.get(), temp_.c_str(), dir_.get(), target_.c_str(),
                  RENAME_EXCHANGE) != 0 ||
        !holds(temp_, new_id_)) {
      kept_as_ = shown_temporary();
      forget_temporary();
      *cause = Reason::kKeptUnderTemporaryName;
    }
    return -1;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EPERM) return -1;
#endif
  return renameat(dir_.get(), temp_.c_str(), dir_.get(), target_.c_str());
}
