/*
 * Turns the system's file metadata into FileStamp values. stamp_of reads an open descriptor with
 * fstat. stamp_with_birth looks a name up relative to a folder descriptor; on Linux builds that
 * know STATX_BTIME it uses statx, which can also give creation time, and otherwise it uses
 * fstatat. Both paths fill the stamp through stamp_from, so each field is derived the same way
 * whichever call answered.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "fileio/base/file_id.h"

namespace {

std::int64_t nanoseconds(std::int64_t seconds, std::int64_t nanos) {
  // One count of nanoseconds: 3 s and 250 ns give 3000000250.
  return seconds * 1000000000 + nanos;
}

}  // namespace

FileStamp stamp_from(const struct stat& st) {
  FileStamp stamp;
  stamp.file = FileId{static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino)};
  stamp.links = static_cast<std::uint64_t>(st.st_nlink);
  stamp.size = static_cast<std::int64_t>(st.st_size);
  stamp.modified_ns = nanoseconds(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  stamp.changed_ns = nanoseconds(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  stamp.is_regular = S_ISREG(st.st_mode);
  stamp.is_directory = S_ISDIR(st.st_mode);
  stamp.mode = st.st_mode;
  stamp.uid = st.st_uid;
  stamp.gid = st.st_gid;
  return stamp;
}

bool stamp_of(int fd, FileStamp* stamp, int* error) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *error = errno;
    return false;
  }
  *stamp = stamp_from(st);
  return true;
}

int stamp_with_birth(int folder, const char* name, int flags,
                     FileStamp* stamp) {
#if defined(__linux__) && defined(STATX_BTIME)
  struct statx sx {};
  if (statx(folder, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
    // The statx answer is copied into a struct stat so that stamp_from fills the shared fields
    // exactly as it does for fstat.
    struct stat st {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_mtim = timespec{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    st.st_ctim = timespec{sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    *stamp = stamp_from(st);
    // Birth time is set only when the filesystem reported it; otherwise it keeps what stamp_from
    // left.
    if ((sx.stx_mask & STATX_BTIME) != 0)
      stamp->file.birth_ns =
          nanoseconds(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    return 0;
  }
  // A kernel before 4.11, or a sandbox that does not know the call.
  if (errno != ENOSYS && errno != EPERM) return -1;
#endif
  struct stat st {};
  // Reached directly without statx, or when statx is missing or refused; errno is left from the
  // failed call.
  if (fstatat(folder, name, &st, flags) != 0) return -1;
  *stamp = stamp_from(st);
  return 0;
}
