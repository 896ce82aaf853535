/*
 * Builds the paths Windows file calls are given: the path as given while its full form fits
 * kMaxPlainPath, the long form otherwise. full_path and long_form feed windows_path. final_path_of
 * feeds reached_by_short_name, which works from an open handle, while is_short_name asks the
 * folder through a directory search.
 */
#include <windows.h>

#include "fileio/base/long_path.h"

bool is_long_form(const std::wstring& path) {
  // Paths already starting with the long or device prefix are passed on unchanged.
  return path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0;
}

std::wstring full_path(const std::wstring& path) {
  if (is_long_form(path)) return path;
  // A first call with no buffer asks for the size needed, terminator included; any failure falls
  // back to the path as given.
  DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return path;
  std::wstring full(needed, L'\0');
  DWORD length = GetFullPathNameW(path.c_str(), needed, &full[0], nullptr);
  // A length not below `needed` means the answer did not fit the buffer, so the given path is
  // kept.
  if (length == 0 || length >= needed) return path;
  full.resize(length);
  return full;
}

std::wstring long_form(const std::wstring& full) {
  if (is_long_form(full)) return full;
  // A UNC path loses its two leading backslashes under the UNC long prefix: \\server\share becomes
  // \\?\UNC\server\share.
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::wstring windows_path(const std::wstring& path, std::size_t extra) {
  // Past the limit the file calls take only the long form of a full path,
  // the one form that works for any length.
  if (is_long_form(path)) return path;
  std::wstring full = full_path(path);
  // A full path of 230 characters with extra 28 makes 258, past 247, so the long form is returned.
  if (full.size() + extra <= kMaxPlainPath) return path;
  return long_form(full);
}

namespace {

std::wstring last_name_of(const std::wstring& path) {
  std::size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

}  // namespace

std::wstring final_path_of(void* handle) {
  std::wstring path(MAX_PATH, L'\0');
  // The buffer grows to the length the call asks for until the answer fits; a length below the
  // buffer size excludes the terminator.
  for (;;) {
    DWORD length = GetFinalPathNameByHandleW(
        handle, &path[0], static_cast<DWORD>(path.size()),
        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return std::wstring();
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length);
  }
}

bool reached_by_short_name(void* handle, const std::wstring& path) {
  std::wstring own = final_path_of(handle);
  if (own.empty()) return false;
  // The name as the system takes it from `path`: a plain path loses a dot
  // or a space at its end on the way.
  std::wstring wanted = last_name_of(full_path(path));
  std::wstring found = last_name_of(own);
  // Letter case is ignored (TRUE), so only a different name counts, not a differently cased one.
  return CompareStringOrdinal(wanted.c_str(), static_cast<int>(wanted.size()),
                              found.c_str(), static_cast<int>(found.size()),
                              TRUE) != CSTR_EQUAL;
}

bool is_short_name(const std::wstring& path) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(windows_path(path, 0).c_str(), &found);
  // A failed search answers true.
  if (search == INVALID_HANDLE_VALUE) return true;
  FindClose(search);
  std::wstring asked = last_name_of(full_path(path));
  return CompareStringOrdinal(asked.c_str(), static_cast<int>(asked.size()),
                              found.cFileName, -1, TRUE) != CSTR_EQUAL;
}
