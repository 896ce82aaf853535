#include <windows.h>

#include "fileio/long_path.h"

bool is_long_form(const std::wstring& path) {
  return path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0;
}

std::wstring full_path(const std::wstring& path) {
  if (is_long_form(path)) return path;
  DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return path;
  std::wstring full(needed, L'\0');
  DWORD length = GetFullPathNameW(path.c_str(), needed, &full[0], nullptr);
  if (length == 0 || length >= needed) return path;
  full.resize(length);
  return full;
}

std::wstring long_form(const std::wstring& full) {
  if (is_long_form(full)) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::wstring windows_path(const std::wstring& path, std::size_t extra) {
  // Past the limit the file calls take only the long form of a full path,
  // the one form that works for any length.
  if (is_long_form(path)) return path;
  std::wstring full = full_path(path);
  if (full.size() + extra <= kMaxPlainPath) return path;
  return long_form(full);
}

namespace {

// The last name of a path, whatever separator comes before it.
std::wstring last_name_of(const std::wstring& path) {
  std::size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

}  // namespace

bool reached_by_short_name(void* handle, const std::wstring& path) {
  // The normalized path holds every name as it is in its folder, long, in
  // the letter case it was made with.
  std::wstring own(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetFinalPathNameByHandleW(
        handle, &own[0], static_cast<DWORD>(own.size()),
        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return false;
    if (length < own.size()) {
      own.resize(length);
      break;
    }
    own.resize(length);
  }
  // The name as the system takes it from `path`: a plain path loses a dot
  // or a space at its end on the way.
  std::wstring wanted = last_name_of(full_path(path));
  std::wstring found = last_name_of(own);
  return CompareStringOrdinal(wanted.c_str(), static_cast<int>(wanted.size()),
                              found.c_str(), static_cast<int>(found.size()),
                              TRUE) != CSTR_EQUAL;
}
