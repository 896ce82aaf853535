#include <windows.h>

#include <cerrno>
#include <utility>

#include "fileio/file_io.h"
#include "fileio/folder_walk.h"
#include "fileio/text.h"

namespace {

bool is_dot_or_dot_dot(const std::wstring& name) {
  return name == L"." || name == L"..";
}

}  // namespace

// Lists one folder through its long path form where it needs one: its
// sub-folders go to `folders`, its matching files to `found`. A folder that
// cannot be listed is one entry in `found`.
void list_folder(const std::string& root, const std::string& relative,
                 const char* suffix, std::vector<std::string>* folders,
                 std::vector<FoundFile>* found) {
  std::string path = relative.empty() ? root : join_under(root, relative);
  std::wstring pattern = native_path(join_under(path, "*")).wstring();
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // An empty drive root has nothing to list, which is no failure.
    if (code != ERROR_FILE_NOT_FOUND)
      found->push_back(FoundFile{relative, errno_from_windows(code)});
    return;
  }
  do {
    std::wstring wide = data.cFileName;
    if (is_dot_or_dot_dot(wide)) continue;
    std::string leaf = utf8_from_wide(wide);
    std::string name = relative.empty() ? leaf : relative + '/' + leaf;
    bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Junctions and links to folders are reparse points with the folder
    // attribute: neither entered nor listed.
    bool reparse = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (folder) {
      if (!reparse) folders->push_back(std::move(name));
      continue;
    }
    if (has_suffix_any_case(leaf, suffix))
      found->push_back(FoundFile{std::move(name), 0});
  } while (FindNextFileW(search, &data));
  DWORD code = GetLastError();
  FindClose(search);
  if (code != ERROR_NO_MORE_FILES)
    found->push_back(FoundFile{relative, errno_from_windows(code)});
}

bool is_folder(const std::string& path) {
  DWORD attributes = GetFileAttributesW(native_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
