#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "fileio/base/long_path.h"
#include "fileio/base/termination.h"
#include "fileio/base/text.h"
#include "fileio/folder/reparse_point.h"
#include "fileio/replace/pending_replacement.h"

namespace {

// Closes the new file, learning first what file it is: once closed, its
// name alone could be made to lead to another.
bool close_new_file(FileDescriptor* fd, FileId* id, int* error) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(
          reinterpret_cast<HANDLE>(_get_osfhandle(fd->get())), &info)) {
    *error = errno_from_windows(GetLastError());
    return false;
  }
  *id = stamp_from(info, nullptr).id();
  return fd->close(error);
}

// Windows answers a move over a file that another program holds open as it
// answers a move the user may not make: access denied. An open for deletion
// tells the two apart: a handle that shares no deletion refuses it as a
// sharing violation, the user's own lack of the right as denied. It shares
// everything: a probe that shared nothing would, for its moment, make
// another program's or the run's own open of the file fail.
Cause move_refusal(const std::wstring& target, DWORD code) {
  if (code != ERROR_ACCESS_DENIED) return cause_from_windows(code);
  HANDLE probe = CreateFileW(
      target.c_str(), DELETE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr);
  if (probe == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_SHARING_VIOLATION ? Cause(Reason::kFileInUse)
                                                     : Cause(EACCES);
  CloseHandle(probe);
  return EACCES;
}

}  // namespace

ReplacePaths replace_paths(const std::wstring& target,
                           const std::wstring& temp_name) {
  std::wstring full = full_path(target);
  if (full.size() + kTemporaryNameLength > kMaxPlainPath)
    full = long_form(full);
  std::size_t slash = full.find_last_of(L"\\/");
  std::wstring folder =
      slash == std::wstring::npos ? std::wstring() : full.substr(0, slash + 1);
  return ReplacePaths{full, folder + temp_name};
}

void PendingReplacement::discard() {
  if (temp_.empty()) return;
  fd_.reset();
  // A file that carries the read-only attribute cannot be deleted until the
  // attribute is gone.
  if (!DeleteFileW(temp_.c_str())) {
    SetFileAttributesW(temp_.c_str(), FILE_ATTRIBUTE_NORMAL);
    DWORD code = DeleteFileW(temp_.c_str()) ? ERROR_SUCCESS : GetLastError();
    if (code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND)
      tell_not_removed(shown_temporary(), cause_from_windows(code));
  }
  // Only now: a Ctrl-C during the removal must still find the name.
  forget_temporary();
}

std::string PendingReplacement::shown_temporary() const {
  return utf8_from_wide(temp_);
}

Cause PendingReplacement::find_target(const FileRef& file) {
  bool plain_file_only = file.rule == NameRule::kPlainFileOnly;
  if (plain_file_only) {
    // A folder run replaces the name in the folder it holds, never what a
    // link there leads to; its exact long path is already the form every
    // call takes.
    target_ = wide_from_utf8(file.name);
    folder_ = target_.substr(0, target_.find_last_of(L'\\') + 1);
  } else {
    // Each link read from its own reparse data, as the system follows it;
    // the file need not exist (a rebuild may create it).
    std::wstring resolved;
    if (Cause cause = follow_link_chain(full_path(wide_from_utf8(file.name)),
                                        read_link_at, &resolved))
      return cause;
    ReplacePaths paths = replace_paths(resolved, std::wstring());
    target_ = paths.target;
    folder_ = paths.temp;
  }
  DWORD attributes = GetFileAttributesW(target_.c_str());
  target_exists_ = attributes != INVALID_FILE_ATTRIBUTES;
  if (!target_exists_) return Cause();
  // Only a regular file is replaced, and only one this user may write as
  // writing it in place would be checked: the read-only attribute counts.
  if (plain_file_only && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return Reason::kSymbolicLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EISDIR;
  return take_target(plain_file_only);
}

Cause PendingReplacement::take_target(bool plain_file_only) {
  DWORD link_flag = plain_file_only ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
  HANDLE probe = CreateFileW(
      target_.c_str(), GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | link_flag, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return cause_from_windows(GetLastError());
  DWORD type = GetFileType(probe);
  BY_HANDLE_FILE_INFORMATION info;
  bool known =
      type == FILE_TYPE_DISK && GetFileInformationByHandle(probe, &info);
  DWORD code = GetLastError();
  // Moved over a short name, the new file would take the name asked for
  // and put an end to the file whose short name it was. A name the user
  // gave that reached a file of another name and is no short name went
  // through a link the system did not show as one (a host's link under
  // Wine): that file is the one replaced, and the link stays.
  bool other_name = known && reached_by_short_name(probe, target_);
  std::wstring reached =
      other_name && !plain_file_only && !is_short_name(target_)
          ? final_path_of(probe)
          : std::wstring();
  CloseHandle(probe);
  if (type != FILE_TYPE_DISK) return EINVAL;
  if (!known) return cause_from_windows(code);
  if (other_name && reached.empty()) return Reason::kShortName;
  if (!reached.empty()) {
    ReplacePaths paths = replace_paths(reached, std::wstring());
    target_ = paths.target;
    folder_ = paths.temp;
  }
  // What was opened, should a link have taken the name's place since.
  if (plain_file_only && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return Reason::kSymbolicLink;
  target_id_ = stamp_from(info, nullptr).id();
  expected_ = target_id_;
  return Cause();
}

Cause PendingReplacement::create_temporary(const std::string& name) {
  temp_ = folder_ + wide_from_utf8(name);
  begin_creating_watched_file();
  watch_ = watch_temporary_file(temp_.c_str());
  if (watch_ < 0) {
    end_creating_watched_file();
    // More in flight than a Ctrl-C could clean up: none is made.
    temp_.clear();
    return EMFILE;
  }
  HANDLE handle = CreateFileW(temp_.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  end_creating_watched_file();
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    forget_temporary();
    return code == ERROR_FILE_EXISTS ? Cause(EEXIST) : cause_from_windows(code);
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                           _O_BINARY | _O_WRONLY);
  if (fd < 0) {
    CloseHandle(handle);
    discard();
    return EMFILE;
  }
  fd_ = FileDescriptor(fd);
  return Cause();
}

bool PendingReplacement::flush(int* error) {
  // The rename below needs the file closed on Windows.
  if (_commit(fd_.get()) != 0) {
    *error = errno;
    return false;
  }
  return close_new_file(&fd_, &new_id_, error);
}

// The move is written through: no folder is left to flush. A folder run
// here moves each replacement into place while it still holds its folder
// (see the run), so none waits for a folder to be kept.
bool PendingReplacement::flush_folder(int*) { return true; }
FileId PendingReplacement::folder_identity() const { return FileId{}; }
void PendingReplacement::start_write_back() {}

// The file at the name now, by its own identity, against the one expected.
// The name itself is what the move replaces: a link put there since is not
// that file, whatever it leads to.
bool PendingReplacement::still_expected() const {
  HANDLE now = CreateFileW(
      target_.c_str(), 0,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  bool same = now != INVALID_HANDLE_VALUE &&
              GetFileInformationByHandle(now, &info) &&
              stamp_from(info, nullptr).id() == expected_;
  if (now != INVALID_HANDLE_VALUE) CloseHandle(now);
  return same;
}

bool PendingReplacement::move_into_place(Cause* cause) {
  int error = 0;
  if (fd_ && !close_new_file(&fd_, &new_id_, &error)) {
    *cause = error;
    return false;
  }
  // Hidden and system files stay hidden and system files.
  DWORD attributes = GetFileAttributesW(target_.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    DWORD keep = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    if (keep != 0 && !SetFileAttributesW(temp_.c_str(), keep)) {
      *cause = cause_from_windows(GetLastError());
      return false;
    }
  }
  if ((target_exists_ || target_was_read_) && !still_expected()) {
    *cause = Reason::kReplacedMeanwhile;
    return false;
  }
  // From here a Ctrl-C waits: ended by one, the run must have left the old
  // file, and after the move it no longer has.
  hold_termination_signals();
  // A new file goes only where nothing is: one that appeared there since
  // would be lost without a word.
  DWORD replace = target_exists_ ? MOVEFILE_REPLACE_EXISTING : 0;
  // Write-through: the move is on the disk, the folder's record of it
  // included, before the call returns.
  if (!MoveFileExW(temp_.c_str(), target_.c_str(),
                   replace | MOVEFILE_WRITE_THROUGH)) {
    *cause = move_refusal(target_, GetLastError());
    return false;
  }
  forget_temporary();
  return true;
}
