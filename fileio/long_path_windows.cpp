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
