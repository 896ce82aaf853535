// What file a name or an open file is, whatever it is called, and how it
// stands at one moment. Each system makes both in one place
// (file_id_posix.cpp, file_id_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

struct FileId {
  std::uint64_t device = 0;  // the volume on Windows
  std::uint64_t inode = 0;   // the file index on Windows
  // When the file was made, in nanoseconds, where the look that gave the
  // identity could tell (0 where not): a file number freed by one program
  // (another run replacing a container) is soon given to a new file, which
  // is then told from the one that had it by its birth. A look without it
  // tells files apart by their number alone. Windows file indexes already
  // carry a count of their reuse.
  std::int64_t birth_ns = 0;

  bool operator==(const FileId& other) const {
    return device == other.device && inode == other.inode &&
           (birth_ns == 0 || other.birth_ns == 0 || birth_ns == other.birth_ns);
  }
  bool operator!=(const FileId& other) const { return !(*this == other); }
};

// By number alone, so that an identity without a birth meets every one with
// the same number.
struct FileIdHash {
  std::size_t operator()(const FileId& id) const {
    return std::hash<std::uint64_t>()(id.inode * 31 + id.device);
  }
};

// What an open file is and how it stands at one moment. Any write to it
// moves its modification and change times, a truncation and regrowth to the
// same size included, so two equal stamps taken around a copy mean that the
// bytes copied are the bytes the file held.
struct FileStamp {
  FileId file;
  std::uint64_t links = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool is_regular = false;
  bool is_directory = false;
  // POSIX only: the whole mode, and the owner.
  unsigned mode = 0;
  unsigned uid = 0;
  unsigned gid = 0;

  const FileId& id() const { return file; }
  bool same_file(const FileStamp& other) const { return file == other.file; }
  // A file renamed away or replaced by another run while it is read changes
  // its link count and so its change time, but not its bytes: the change
  // time counts only while the links stay as they were (it still catches a
  // modification time set back by hand after a write).
  bool same_contents(const FileStamp& other) const {
    return same_file(other) && size == other.size &&
           modified_ns == other.modified_ns &&
           (changed_ns == other.changed_ns || links != other.links);
  }
};

// The stamp of an open file; false with *error set when it cannot be had.
bool stamp_of(int fd, FileStamp* stamp, int* error);

#ifdef _WIN32
struct _BY_HANDLE_FILE_INFORMATION;
struct _FILE_BASIC_INFO;
// The stamp the system's answer about an open file gives (times only where
// `basic` is given).
FileStamp stamp_from(const _BY_HANDLE_FILE_INFORMATION& info,
                     const _FILE_BASIC_INFO* basic);
#else
struct stat;
FileStamp stamp_from(const struct stat& st);
// Looks at `name` in `folder` (with AT_EMPTY_PATH and "", at the open file
// `folder`) as fstatat would, with the file's birth in its identity where
// the system and the file system give it: 0, or -1 with errno set.
int stamp_with_birth(int folder, const char* name, int flags, FileStamp* stamp);
#endif
