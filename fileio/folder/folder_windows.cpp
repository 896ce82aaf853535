#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "fileio/base/long_path.h"
#include "fileio/base/system.h"
#include "fileio/base/text.h"
#include "fileio/folder/folder.h"

// Windows has no open relative to a folder's handle short of the native
// NtCreateFile, so a folder of a run is reached by its exact long path
// instead, and that is as good: every folder the run holds is open without
// delete sharing, and so is every folder above a tree's root, from the
// drive's root down. None of them can be renamed, removed or replaced by a
// link while it is held (NTFS itself refuses to rename a folder above an
// open one; Wine and some other file systems do not, hence the holds above).
// No name on its exact path can therefore come to lead anywhere else, and a
// name opened under it is the name in that very folder.
// The long form keeps every name exactly as it is in the folder (one ending
// in a dot or a space included) and takes no device name (NUL, CON) for a
// device.

namespace {

// Listing it needs FILE_LIST_DIRECTORY; its own attributes, the rest.
// Read and write sharing let files in it be created, written and renamed
// over one another; delete sharing is the one withheld.
HANDLE open_folder_handle(const std::wstring& path, bool follow_links) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     flags, nullptr);
}

// What a held handle is: 0 for a folder that is no link, else the error a
// run gives it.
Cause folder_refusal(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info))
    return cause_from_windows(GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return Reason::kSymbolicLink;
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return ENOTDIR;
  return Cause();
}

// No separator at the end: a name is joined with one. Only the bare long
// prefix is kept whole.
void drop_trailing_separators(std::wstring* path) {
  const std::size_t kPrefix = 4;  // \\?\ .
  while (path->size() > kPrefix && path->back() == L'\\') path->pop_back();
}

std::wstring child_path(const Folder& folder, const std::string& name) {
  return folder.path() + L"\\" + wide_from_utf8(name);
}

// Where the names below a long path's root begin: after "\\?\C:\",
// "\\?\UNC\server\share\" or "\\?\Volume{...}\".
std::size_t root_length(const std::wstring& path) {
  const std::wstring kUnc = L"\\\\?\\UNC\\";
  std::size_t from = 4;  // \\?\ .
  int separators = 1;
  if (path.compare(0, kUnc.size(), kUnc) == 0) {
    from = kUnc.size();
    separators = 2;
  }
  std::size_t at = from;
  for (; separators > 0; --separators) {
    at = path.find(L'\\', at);
    if (at == std::wstring::npos) return path.size();
    ++at;
  }
  return at;
}

// Holds every folder above `path`, root first, as the run's folders are
// held, so far as the system lets it. One that this user may not open, or
// that another program holds in a way no such hold can share (open for its
// deletion, or shared with no reader), is left to the system: NTFS keeps
// it in place all the same while a folder below is open. The tree itself
// is open by then, and nothing in it needs a folder above held: no folder
// above ever fails the run.
std::vector<void*> hold_folders_above(const std::wstring& path) {
  std::vector<void*> held;
  std::size_t root = root_length(path);
  if (root >= path.size()) return held;
  // The root with its separator, every other folder without one.
  std::size_t end = root;
  while (end != std::wstring::npos) {
    HANDLE handle = open_folder_handle(path.substr(0, end), false);
    if (handle != INVALID_HANDLE_VALUE) held.push_back(handle);
    end = path.find(L'\\', end + 1);
  }
  return held;
}

EntryKind kind_of_attributes(DWORD attributes) {
  bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Junctions and symbolic links are reparse points, and so are a few other
  // things a run has no business entering: all are left alone.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return folder ? EntryKind::kLinkToFolder : EntryKind::kLink;
  return folder ? EntryKind::kFolder : EntryKind::kFile;
}

bool is_dot_or_dot_dot(const wchar_t* name, std::size_t length) {
  return (length == 1 && name[0] == L'.') ||
         (length == 2 && name[0] == L'.' && name[1] == L'.');
}

}  // namespace

Cause look_at(const FileRef& file, FileStamp* stamp) {
  // Opened for nothing but what it is, folders too.
  HANDLE handle = CreateFileW(
      native_path(file.name).c_str(), 0,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS |
          (file.rule == NameRule::kAnyFile ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
      nullptr);
  if (handle == INVALID_HANDLE_VALUE) return cause_from_windows(GetLastError());
  *stamp = FileStamp();
  BY_HANDLE_FILE_INFORMATION info;
  Cause cause;
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    // NUL, CON and the like pass for files by name: only a disk file is one.
    stamp->file.inode = reinterpret_cast<std::uintptr_t>(handle);
  } else if (!GetFileInformationByHandle(handle, &info)) {
    cause = cause_from_windows(GetLastError());
  } else {
    *stamp = stamp_from(info, nullptr);
    if (file.rule != NameRule::kAnyFile &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      cause = Reason::kSymbolicLink;
  }
  CloseHandle(handle);
  return cause;
}

Folder::Folder(Folder&& other) noexcept { *this = std::move(other); }

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (handle_) CloseHandle(handle_);
    for (void* above : above_) CloseHandle(above);
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
    above_ = std::exchange(other.above_, {});
  }
  return *this;
}

Folder::~Folder() {
  if (handle_) CloseHandle(handle_);
  for (void* above : above_) CloseHandle(above);
}

bool Folder::is_open() const { return handle_ != nullptr; }

Cause open_root_folder(const std::string& path, Folder* folder) {
  // The full path first: "Y:" and "Y:sub" lie in the current folder of
  // drive Y, which only the system knows, never in its root.
  std::wstring exact = long_form(full_path(wide_from_utf8(path)));
  HANDLE handle = open_folder_handle(exact, true);
  if (handle == INVALID_HANDLE_VALUE) return cause_from_windows(GetLastError());
  // Reached through links, the folder itself must be one.
  if (Cause cause = folder_refusal(handle);
      cause && cause != Cause(Reason::kSymbolicLink)) {
    CloseHandle(handle);
    return cause;
  }
  // The path it finally has, links resolved, so that names joined to it
  // never pass through a link that could be pointed elsewhere while the run
  // goes on; where the system cannot tell, the path it was opened by.
  std::wstring final_path = final_path_of(handle);
  if (!final_path.empty()) exact = std::move(final_path);
  drop_trailing_separators(&exact);
  std::vector<void*> above = hold_folders_above(exact);
  *folder = Folder();
  folder->handle_ = handle;
  folder->path_ = std::move(exact);
  folder->above_ = std::move(above);
  return Cause();
}

Cause open_child_folder(const Folder& parent, const std::string& name,
                        Folder* child) {
  std::wstring exact = child_path(parent, name);
  HANDLE handle = open_folder_handle(exact, false);
  if (handle == INVALID_HANDLE_VALUE) return cause_from_windows(GetLastError());
  if (Cause cause = folder_refusal(handle)) {
    CloseHandle(handle);
    return cause;
  }
  *child = Folder();
  child->handle_ = handle;
  child->path_ = std::move(exact);
  return Cause();
}

FileRef file_in(const Folder& folder, const std::string& name,
                const std::string& shown) {
  FileRef file;
  file.shown = shown;
  file.name = utf8_from_wide(child_path(folder, name));
  file.rule = NameRule::kPlainFileOnly;
  return file;
}

// The system resolves a name the user gave on Windows at each call, as any
// program's: a drive's current folder ("C:voice.fuz"), and device names
// (NUL) that only the name as given means.
FileRef GivenFolders::file_in_held_folder(const std::string& path) {
  FileRef file;
  file.shown = path;
  file.name = path;
  return file;
}

EntryKind kind_of(const Folder& folder, const std::string& name, Cause* cause) {
  // The attributes of the name itself: a link is not followed.
  DWORD attributes = GetFileAttributesW(child_path(folder, name).c_str());
  *cause = Cause();
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    Cause failed = cause_from_windows(GetLastError());
    if (failed != Cause(ENOENT)) *cause = failed;
    return EntryKind::kMissing;
  }
  return kind_of_attributes(attributes);
}

Cause list_entries(const Folder& folder, std::vector<FolderEntry>* entries) {
  HANDLE handle = static_cast<HANDLE>(folder.handle());
  BY_HANDLE_FILE_INFORMATION own{};
  bool volume_known = GetFileInformationByHandle(handle, &own) != 0;
  // Listed by the held handle itself, from its first entry on whatever an
  // earlier listing left; each entry comes with its file's own number.
  std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
  const DWORD buffer_size =
      static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(handle, kind, buffer.data(),
                                      buffer_size)) {
      DWORD code = GetLastError();
      // The end; or, at once, a folder with no entry at all (a drive's
      // root has not even "." and ".."), which is no failure either.
      if (code == ERROR_NO_MORE_FILES || code == ERROR_FILE_NOT_FOUND)
        return Cause();
      return cause_from_windows(code);
    }
    kind = FileIdBothDirectoryInfo;
    const unsigned char* at =
        reinterpret_cast<const unsigned char*>(buffer.data());
    for (;;) {
      const FILE_ID_BOTH_DIR_INFO* found =
          reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      std::size_t length = found->FileNameLength / sizeof(wchar_t);
      if (!is_dot_or_dot_dot(found->FileName, length)) {
        FolderEntry entry;
        entry.name = utf8_from_wide(std::wstring(found->FileName, length));
        entry.kind = kind_of_attributes(found->FileAttributes);
        entry.id_known = volume_known;
        entry.id = FileId{own.dwVolumeSerialNumber,
                          static_cast<std::uint64_t>(found->FileId.QuadPart)};
        entries->push_back(std::move(entry));
      }
      if (found->NextEntryOffset == 0) break;
      at += found->NextEntryOffset;
    }
  }
}

bool is_folder(const std::string& path) {
  DWORD attributes = GetFileAttributesW(native_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool path_exists(const std::string& path) {
  // The attributes of the name itself: a link that leads nowhere is there.
  if (GetFileAttributesW(native_path(path).c_str()) != INVALID_FILE_ATTRIBUTES)
    return true;
  return errno_from_windows(GetLastError()) != ENOENT;
}
