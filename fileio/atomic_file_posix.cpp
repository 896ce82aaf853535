#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>
#endif

#include <cerrno>
#include <cstdio>

#include "fileio/atomic_file.h"
#include "fileio/error_log.h"
#include "fileio/termination.h"

namespace {

// Read access lets the folder be flushed and its flags be read; a folder
// this user may write and enter but not list is reached without it.
int open_folder(int from, const std::string& folder, bool* readable) {
  int fd = openat(from, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  *readable = fd >= 0;
#ifdef O_PATH
  if (fd < 0 && errno == EACCES)
    fd = openat(from, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
  return fd;
}

// A folder that only takes new names (append-only) or none (immutable)
// would keep the temporary file: it could be neither renamed nor removed.
bool folder_takes_replacements(int folder, int* error) {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
  int flags = 0;
  if (ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 &&
      (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0) {
    *error = EPERM;
    return false;
  }
#else
  (void)folder;
  (void)error;
#endif
  return true;
}

// Splits a path into its folder and the last name in it.
void split_path(const std::string& path, std::string* folder,
                std::string* name) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    *folder = ".";
    *name = path;
    return;
  }
  *name = path.substr(slash + 1);
  std::size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  *folder = end == 0 ? "/" : path.substr(0, end);
}

bool read_link(int folder, const std::string& name, std::size_t size_hint,
               std::string* target, int* error) {
  std::string buffer(size_hint + 1 > 256 ? size_hint + 1 : 256, '\0');
  for (;;) {
    ssize_t length =
        readlinkat(folder, name.c_str(), &buffer[0], buffer.size());
    if (length < 0) {
      *error = errno;
      return false;
    }
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      *target = buffer;
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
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

}  // namespace

void AtomicFile::discard() {
  if (temp_.empty()) return;
  fd_.reset();
  if (unlinkat(dir_fd_, temp_.c_str(), 0) != 0 && errno != ENOENT) {
    write_notice(*failure("unable to remove temporary file",
                          shown_folder_ + "/" + temp_, errno));
  }
  // Only now: a signal during the removal must still find the name.
  forget_temporary();
}

bool AtomicFile::open(const FileRef& file, int* error) {
  struct stat st {};
  if (file.unreachable != 0) {
    *error = file.unreachable;
    return false;
  }
  if (file.in_tree) {
    // A folder run replaces the name in the folder it holds, never what a
    // link there leads to.
    dir_fd_ = file.folder;
    target_ = file.name;
    std::size_t slash = file.shown.find_last_of('/');
    shown_folder_ =
        slash == std::string::npos ? "." : file.shown.substr(0, slash);
    if (fstatat(dir_fd_, target_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        *error = errno;
        return false;
      }
      target_exists_ = false;
    } else if (S_ISLNK(st.st_mode)) {
      *error = kErrorSymbolicLink;
      return false;
    } else {
      target_exists_ = true;
    }
    return prepare(st, error);
  }
  // Follows the links one by one from the folder each lies in, as the
  // system would, so that what is checked and replaced is the file they
  // finally lead to, and a loop fails as the system fails.
  const int kMaxLinks = 40;
  std::string current = file.name;
  int links = 0;
  for (;;) {
    std::string folder;
    split_path(current, &folder, &target_);
    if (target_.empty()) {
      // "name/": only an existing folder fits that, and none is replaced.
      *error = stat(current.c_str(), &st) == 0 ? EISDIR : errno;
      return false;
    }
    int from = dir_ ? dir_.get() : AT_FDCWD;
    FileDescriptor opened(open_folder(from, folder, &dir_readable_));
    if (!opened) {
      *error = errno;
      return false;
    }
    dir_ = std::move(opened);
    dir_fd_ = dir_.get();
    if (!dir_readable_ || folder[0] == '/' || shown_folder_.empty())
      shown_folder_ = folder;
    else if (folder != ".")
      shown_folder_ += "/" + folder;
    if (fstatat(dir_fd_, target_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        *error = errno;
        return false;
      }
      target_exists_ = false;
      break;
    }
    if (!S_ISLNK(st.st_mode)) {
      target_exists_ = true;
      break;
    }
    if (++links > kMaxLinks) {
      *error = ELOOP;
      return false;
    }
    if (!read_link(dir_fd_, target_, static_cast<std::size_t>(st.st_size),
                   &current, error))
      return false;
  }
  return prepare(st, error);
}

bool AtomicFile::prepare(const struct stat& st, int* error) {
  if (target_exists_) {
    // Only a regular file is replaced: a device, a pipe or a socket at that
    // name would become a plain file, and a folder cannot be.
    if (!S_ISREG(st.st_mode)) {
      *error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      return false;
    }
    // The rename needs only the folder's permission; the file's own
    // protection (a read-only mode, a read-only or immutable file) must
    // count as it would for writing the file in place.
    FileDescriptor probe(
        openat(dir_fd_, target_.c_str(),
               O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!probe) {
      *error = errno;
      return false;
    }
    target_mode_ = st.st_mode & 07777;
    target_id_ = FileId{static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino)};
    if (!target_was_read_) expected_ = target_id_;
    target_uid_ = st.st_uid;
    target_gid_ = st.st_gid;
  }
  if (dir_readable_ && !folder_takes_replacements(dir_fd_, error)) return false;

  const int kAttempts = 16;
  for (int i = 0; i < kAttempts; ++i) {
    temp_ = temporary_file_name();
    watch_ = watch_temporary_file(dir_fd_, temp_.c_str());
    if (watch_ < 0) {
      // More in flight than a signal could clean up: none is made.
      temp_.clear();
      *error = EMFILE;
      return false;
    }
    int fd = openat(dir_fd_, temp_.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) {
      fd_ = FileDescriptor(fd);
      return true;
    }
    *error = errno;
    forget_temporary();
    if (*error != EEXIST) break;
  }
  return false;
}

bool AtomicFile::write(const unsigned char* data, std::size_t length,
                       int* error) {
  return write_all(fd_.get(), data, length, error);
}

bool AtomicFile::flush(int* error) {
  int result;
  do {
    result = fsync(fd_.get());
  } while (result != 0 && errno == EINTR);
  if (result == 0) return true;
  *error = errno;
  return false;
}

bool AtomicFile::still_expected() const {
  struct stat st {};
  return fstatat(dir_fd_, target_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_dev) == expected_.device &&
         static_cast<std::uint64_t>(st.st_ino) == expected_.inode;
}

bool AtomicFile::flush_folder(int* error) {
  int result;
  if (dir_readable_) {
    do {
      result = fsync(dir_fd_);
    } while (result != 0 && errno == EINTR);
  } else {
#ifdef __linux__
    // A folder that cannot be opened for reading cannot be flushed on its
    // own: its whole file system is, through the new file.
    FileDescriptor file(openat(dir_fd_, target_.c_str(),
                               O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file)
      file =
          FileDescriptor(openat(dir_fd_, target_.c_str(),
                                O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    result = file ? syncfs(file.get()) : -1;
#else
    sync();
    result = 0;
#endif
  }
  // Some file systems cannot flush a folder at all, and say so with EINVAL:
  // there is nothing more to do there.
  if (result == 0 || errno == EINVAL) return true;
  *error = errno;
  return false;
}

FileId AtomicFile::folder_identity() const {
  struct stat st {};
  if (fstat(dir_fd_, &st) != 0) return FileId{};
  return FileId{static_cast<std::uint64_t>(st.st_dev),
                static_cast<std::uint64_t>(st.st_ino)};
}

bool AtomicFile::hold_folder(int* error) {
  if (dir_) return true;
  FileDescriptor held(fcntl(dir_fd_, F_DUPFD_CLOEXEC, 0));
  if (!held) {
    *error = errno;
    return false;
  }
  // Watched in the held folder before the run's descriptor may go.
  int watch = watch_temporary_file(held.get(), temp_.c_str());
  if (watch < 0) {
    *error = EMFILE;
    return false;
  }
  forget_temporary_file(watch_);
  watch_ = watch;
  dir_ = std::move(held);
  dir_fd_ = dir_.get();
  return true;
}

void AtomicFile::start_write_back() {
#ifdef __linux__
  (void)sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

bool AtomicFile::move_into_place(int* error) {
  struct stat st {};
  if (fstat(fd_.get(), &st) != 0) {
    *error = errno;
    return false;
  }
  new_id_ = FileId{static_cast<std::uint64_t>(st.st_dev),
                   static_cast<std::uint64_t>(st.st_ino)};
  mode_t mode;
  if (target_exists_) {
    if (st.st_uid != target_uid_ || st.st_gid != target_gid_) {
      // Refused unless this user may: the file then belongs to whoever
      // replaced it, as with any editor that writes a new file.
      if (fchown(fd_.get(), target_uid_, target_gid_) != 0 ||
          fstat(fd_.get(), &st) != 0)
        st.st_uid = static_cast<uid_t>(-1);
    }
    mode = static_cast<mode_t>(target_mode_);
    // Set-ID bits would hand the replaced file's rights to a new owner.
    if (st.st_uid != target_uid_ || st.st_gid != target_gid_)
      mode &= static_cast<mode_t>(~(S_ISUID | S_ISGID));
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = static_cast<mode_t>(0666 & ~mask);
  }
  if (fchmod(fd_.get(), mode) != 0) {
    *error = errno;
    return false;
  }
  if (!fd_.close(error)) return false;
  if ((target_exists_ || target_was_read_) && !still_expected()) {
    *error = kErrorReplacedMeanwhile;
    return false;
  }
  // From here a signal waits: ended by one, the run must have left the old
  // file, and after the rename it no longer has.
  hold_termination_signals();
  int result;
  do {
    result = target_exists_
                 ? renameat(dir_fd_, temp_.c_str(), dir_fd_, target_.c_str())
                 : move_to_free_name(dir_fd_, temp_.c_str(), target_.c_str());
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    *error = errno;
    return false;
  }
  forget_temporary();
  return true;
}
