// What file a name or an open file is, whatever it is called.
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
