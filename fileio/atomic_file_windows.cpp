#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "fileio/atomic_file.h"
#include "fileio/long_path.h"
#include "fileio/text.h"

namespace fs = std::filesystem;

namespace {

// The temporary file a console Ctrl-C or close must remove. The file is
// open with delete sharing, so the handler's delete takes effect when the
// process ends and closes it.
std::atomic<const wchar_t*> g_cleanup_path{nullptr};
// Set from just before the rename: the run then ends by itself, with the
// status of what it did.
std::atomic<bool> g_holding{false};
// A Ctrl-C or close that came while held: it ends the run once released.
std::atomic<bool> g_pending{false};

BOOL WINAPI remove_temp_on_ctrl(DWORD) {
  if (g_holding.load()) {
    g_pending.store(true);
    return TRUE;
  }
  const wchar_t* path = g_cleanup_path.load();
  if (path) DeleteFileW(path);
  return FALSE;  // the default handler then ends the process
}

void install_cleanup_handler() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  SetConsoleCtrlHandler(remove_temp_on_ctrl, TRUE);
}

// Follows a chain of links to the file they finally name, without needing
// that file to exist (a rebuild may create it).
bool resolve_links(fs::path path, fs::path* target, int* error) {
  const int kMaxLinks = 40;
  for (int links = 0;; ++links) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) break;
    if (links == kMaxLinks) {
      *error = ELOOP;
      return false;
    }
    fs::path next = fs::read_symlink(path, ec);
    if (ec) break;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  *target = path;
  return true;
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

// An output is emptied when it is opened here: no earlier bytes are ever
// left in it to watch.
void empty_on_termination_signal(int) {}

void release_termination_signals() {
  g_holding.store(false);
  // Ended as the console's default handler ends a process.
  if (g_pending.exchange(false)) ExitProcess(STATUS_CONTROL_C_EXIT);
}

void AtomicFile::discard() {
  if (temp_.empty()) return;
  fd_.reset();
  // A file that carries the read-only attribute cannot be deleted until the
  // attribute is gone.
  if (!DeleteFileW(temp_.c_str())) {
    SetFileAttributesW(temp_.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!DeleteFileW(temp_.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
      int error = errno_from_windows(GetLastError());
      ReportStream err = standard_error_report();
      report_system_error(err, "unable to remove temporary file",
                          utf8_from_wide(temp_), error);
      close_report(err);
    }
  }
  g_cleanup_path.store(nullptr);
  temp_.clear();
}

bool AtomicFile::open(const std::string& path, int* error) {
  fs::path resolved;
  if (!resolve_links(native_path(path), &resolved, error)) return false;
  ReplacePaths paths =
      replace_paths(resolved.native(), wide_from_utf8(temporary_file_name()));
  target_ = paths.target;
  DWORD attributes = GetFileAttributesW(target_.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // Only a regular file is replaced, and only one this user may write as
    // writing it in place would be checked: the read-only attribute counts.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      *error = EISDIR;
      return false;
    }
    HANDLE probe =
        CreateFileW(target_.c_str(), GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
      *error = errno_from_windows(GetLastError());
      return false;
    }
    DWORD type = GetFileType(probe);
    CloseHandle(probe);
    if (type != FILE_TYPE_DISK) {
      *error = EINVAL;
      return false;
    }
  }

  install_cleanup_handler();
  const int kAttempts = 16;
  for (int i = 0; i < kAttempts; ++i) {
    if (i > 0)
      paths = replace_paths(resolved.native(),
                            wide_from_utf8(temporary_file_name()));
    temp_ = paths.temp;
    g_cleanup_path.store(temp_.c_str());
    HANDLE handle = CreateFileW(temp_.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                               _O_BINARY | _O_WRONLY);
      if (fd >= 0) {
        fd_ = FileDescriptor(fd);
        return true;
      }
      CloseHandle(handle);
      discard();
      *error = EMFILE;
      return false;
    }
    DWORD code = GetLastError();
    g_cleanup_path.store(nullptr);
    temp_.clear();
    *error = errno_from_windows(code);
    if (code != ERROR_FILE_EXISTS) break;
  }
  return false;
}

bool AtomicFile::write(const unsigned char* data, std::size_t length,
                       int* error) {
  return write_all(fd_.get(), data, length, error);
}

bool AtomicFile::flush(int* error) {
  // The rename below needs the file closed on Windows.
  if (_commit(fd_.get()) != 0) {
    *error = errno;
    return false;
  }
  return fd_.close(error);
}

bool AtomicFile::commit(int* error) {
  // Hidden and system files stay hidden and system files.
  DWORD attributes = GetFileAttributesW(target_.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    DWORD keep = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    if (keep != 0 && !SetFileAttributesW(temp_.c_str(), keep)) {
      *error = errno_from_windows(GetLastError());
      return false;
    }
  }
  if (has_expected_) {
    // The container as it is now, by its own identity, against the one read.
    HANDLE now =
        CreateFileW(target_.c_str(), 0,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    bool same =
        now != INVALID_HANDLE_VALUE && GetFileInformationByHandle(now, &info) &&
        info.dwVolumeSerialNumber == expected_.device &&
        ((std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow) ==
            expected_.inode;
    if (now != INVALID_HANDLE_VALUE) CloseHandle(now);
    if (!same) {
      *error = 0;
      return false;
    }
  }
  g_holding.store(true);
  // Write-through: the move is on the disk, the folder's record of it
  // included, before the call returns.
  if (!MoveFileExW(temp_.c_str(), target_.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    *error = errno_from_windows(GetLastError());
    return false;
  }
  g_cleanup_path.store(nullptr);
  temp_.clear();
  return true;
}
