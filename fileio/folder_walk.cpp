/*
 * Walks a folder tree without recursion: a stack of relative folder paths starts at the root (the
 * empty path), each popped folder goes to list_folder, which pushes its sub-folders and appends
 * matches, and the results are then sorted by relative path.
 */
#include "fileio/folder_walk.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_separator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

}  // namespace

bool has_suffix_any_case(const std::string& name, const char* suffix) {
  std::size_t length = std::strlen(suffix);
  if (name.size() < length) return false;
  std::size_t start = name.size() - length;
  for (std::size_t i = 0; i < length; ++i)
    if (lower_ascii(name[start + i]) != lower_ascii(suffix[i])) return false;
  return true;
}

std::string join_under(const std::string& root, const std::string& relative) {
#ifdef _WIN32
  const char kSeparator = '\\';
#else
  const char kSeparator = '/';
#endif
  std::string path = root;
  // An empty root adds no separator, so the result is just the relative path.
  if (!path.empty() && !is_separator(path.back())) path += kSeparator;
  // On Windows, root "C:\d" with "a/b.fuz" gives "C:\d\a\b.fuz".
  for (char c : relative) path += c == '/' ? kSeparator : c;
  return path;
}

std::vector<FoundFile> find_files(const std::string& root, const char* suffix) {
  std::vector<FoundFile> found;
  // A stack of folders still to list rather than recursion: a tree of any
  // depth costs one name per folder waiting, never the process stack.
  std::vector<std::string> folders{std::string()};
  while (!folders.empty()) {
    std::string relative = std::move(folders.back());
    folders.pop_back();
    list_folder(root, relative, suffix, &folders, &found);
  }
  // Stack order depends on listing order; sorting by bytes makes two walks agree.
  std::sort(found.begin(), found.end(),
            [](const FoundFile& a, const FoundFile& b) {
              return a.relative < b.relative;
            });
  found.shrink_to_fit();
  return found;
}
