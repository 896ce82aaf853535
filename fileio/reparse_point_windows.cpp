#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "fileio/reparse_point.h"

namespace {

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
