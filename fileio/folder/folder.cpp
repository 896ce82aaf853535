// The parts of reaching a folder's files every platform shares; each
// system's calls are in folder_posix.cpp and folder_windows.cpp.
#include "fileio/folder/folder.h"

#include <string>

bool identity_of(const FileRef& file, FileId* id) {
  if (file.folder_error) return false;
  FileStamp stamp;
  if (look_at(file, &stamp)) return false;
  *id = stamp.id();
  return true;
}

std::string join_under(const std::string& root, const std::string& relative) {
#ifdef _WIN32
  const char kSeparator = '\\';
  // "C:" is the current folder of drive C: "C:a" lies in it, "C:\a" would
  // lie in the drive's root.
  bool drive_relative = root.size() == 2 && root[1] == ':';
#else
  const char kSeparator = '/';
  bool drive_relative = false;
#endif
  std::string path = root;
  if (!path.empty() && path.back() != '/' && path.back() != kSeparator &&
      !drive_relative)
    path += kSeparator;
  for (char c : relative) path += c == '/' ? kSeparator : c;
  return path;
}
