// What file a name or an open file is, whatever it is called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

struct FileId {
  std::uint64_t device = 0;  // the volume on Windows
  std::uint64_t inode = 0;   // the file index on Windows

  bool operator==(const FileId& other) const {
    return device == other.device && inode == other.inode;
  }
  bool operator!=(const FileId& other) const { return !(*this == other); }
};

struct FileIdHash {
  std::size_t operator()(const FileId& id) const {
    return std::hash<std::uint64_t>()(id.inode * 31 + id.device);
  }
};
