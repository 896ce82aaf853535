#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <winioctl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "fileio/base/long_path.h"
#include "fileio/folder/reparse_point.h"

namespace {

// As many links as the system itself follows in one path.
const int kMaxLinks = 63;

std::uint16_t u16_at(const std::vector<unsigned char>& data, std::size_t at) {
  return static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8));
}

std::uint32_t u32_at(const std::vector<unsigned char>& data, std::size_t at) {
  return static_cast<std::uint32_t>(u16_at(data, at)) |
         (static_cast<std::uint32_t>(u16_at(data, at + 2)) << 16);
}

// Whether the token's user (or its owner for new objects) is `sid`.
bool token_names(HANDLE token, TOKEN_INFORMATION_CLASS kind, PSID sid) {
  DWORD size = 0;
  GetTokenInformation(token, kind, nullptr, 0, &size);
  if (size == 0) return false;
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token, kind, buffer.data(), size, &size))
    return false;
  PSID named = kind == TokenUser
                   ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                   : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
  return EqualSid(named, sid) != 0;
}

// A long-form path as a plain one, which the system's full-path call
// shortens by its "." and ".." names.
std::wstring plain_form(const std::wstring& path) {
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
  if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

bool reparse_data_of_handle(HANDLE handle, std::vector<unsigned char>* data) {
  data->assign(MAXIMUM_REPARSE_DATA_BUFFER_SIZE, 0);
  DWORD got = 0;
  if (!DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0,
                       data->data(), static_cast<DWORD>(data->size()), &got,
                       nullptr))
    return false;
  data->resize(got);
  return true;
}

}  // namespace

bool link_target_from(const std::vector<unsigned char>& data,
                      std::wstring* target, bool* relative) {
  // The header: tag, data length, a reserved field, then the substitute
  // and print names' offsets and lengths (in bytes, from the names' start);
  // a symbolic link has its flags before the names, a junction none.
  const std::size_t kHeader = 8;
  const std::size_t kNames = 8;
  if (data.size() < kHeader + kNames) return false;
  std::uint32_t tag = u32_at(data, 0);
  std::size_t names = kHeader + kNames;
  *relative = false;
  if (tag == IO_REPARSE_TAG_SYMLINK) {
    if (data.size() < names + 4) return false;
    *relative = (u32_at(data, names) & SYMLINK_FLAG_RELATIVE) != 0;
    names += 4;
  } else if (tag != IO_REPARSE_TAG_MOUNT_POINT) {
    return false;
  }
  std::size_t offset = u16_at(data, kHeader);
  std::size_t length = u16_at(data, kHeader + 2);
  if (length % 2 != 0 || names + offset + length > data.size()) return false;
  std::wstring path(length / 2, L'\0');
  std::memcpy(&path[0], data.data() + names + offset, length);
  // An absolute name is stored in the object manager's form, \??\C:\...,
  // which the file calls take as \\?\C:\...
  if (!*relative && path.rfind(L"\\??\\", 0) == 0) path[1] = L'\\';
  *target = std::move(path);
  return true;
}

bool owned_by_user_or_system(void* handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                      &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS)
    return false;
  bool owned = owner && (IsWellKnownSid(owner, WinLocalSystemSid) ||
                         IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  HANDLE token = nullptr;
  if (owner && !owned &&
      OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    owned = token_names(token, TokenUser, owner) ||
            token_names(token, TokenOwner, owner);
    CloseHandle(token);
  }
  LocalFree(descriptor);
  return owned;
}

std::wstring link_destination(const std::wstring& link,
                              const std::wstring& target, bool relative) {
  if (!relative) return target;
  std::wstring folder = plain_form(link);
  if (!target.empty() && target[0] == L'\\') {
    // Rooted: the root of the link's own drive.
    if (folder.size() >= 2 && folder[1] == L':')
      return full_path(folder.substr(0, 2) + target);
    return full_path(target);
  }
  folder.erase(folder.find_last_of(L"\\/") + 1);
  return full_path(folder + target);
}

bool is_link(void* handle) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info,
                                      sizeof info) &&
         (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         IsReparseTagNameSurrogate(info.ReparseTag);
}

bool link_data_of(void* handle, std::vector<unsigned char>* data) {
  return reparse_data_of_handle(handle, data);
}

bool read_link_at(const std::wstring& path, std::vector<unsigned char>* data,
                  Cause*) {
  // Its attributes alone: a look that no other program's sharing refuses.
  HANDLE handle = CreateFileW(
      windows_path(path, 0).c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
      nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool link = is_link(handle) && reparse_data_of_handle(handle, data);
  CloseHandle(handle);
  return link;
}

Cause follow_link_chain(const std::wstring& path, const LinkReader& read,
                        std::wstring* final) {
  std::wstring at = path;
  for (int links = 0;; ++links) {
    std::vector<unsigned char> data;
    std::wstring target;
    bool relative = false;
    Cause refusal;
    if (!read(at, &data, &refusal)) {
      if (refusal) return refusal;
      *final = std::move(at);
      return Cause();
    }
    if (!link_target_from(data, &target, &relative)) {
      *final = std::move(at);
      return Cause();
    }
    if (links == kMaxLinks) return ELOOP;
    at = link_destination(at, target, relative);
  }
}
