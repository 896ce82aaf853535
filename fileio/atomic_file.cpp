#include "fileio/atomic_file.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#endif

#include <cerrno>
#include <random>
#include <system_error>

#include "fileio/file_io.h"

namespace fs = std::filesystem;

namespace {

// Follows a chain of links to the file they finally name, without needing
// that file to exist (a rebuild may create it).
fs::path resolve_links(fs::path path) {
  const int kMaxLinks = 40;
  for (int i = 0; i < kMaxLinks; ++i) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return path;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

std::string random_suffix() {
  std::random_device device;
  const char kDigits[] = "0123456789abcdef";
  std::string suffix;
  for (int i = 0; i < 2; ++i) {
    unsigned value = device();
    for (int d = 0; d < 8; ++d, value >>= 4) suffix += kDigits[value & 15];
  }
  return suffix;
}

// Creates a file that did not exist before, so two runs can never share
// a temporary file.
std::FILE* create_new(const fs::path& path) {
#ifdef _WIN32
  // The C runtime of MinGW knows no "x" mode.
  int fd = -1;
  if (_wsopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0)
    return nullptr;
  std::FILE* file = _fdopen(fd, "wb");
  if (!file) _close(fd);
  return file;
#else
  return open_file(path, "wbx");
#endif
}

int error_number(const std::error_code& ec) {
  return ec.category() == std::generic_category() ||
                 ec.category() == std::system_category()
             ? ec.default_error_condition().value()
             : EIO;
}

}  // namespace

AtomicFile::~AtomicFile() {
  if (file_) std::fclose(file_);
  if (!temp_.empty() && !committed_) {
    std::error_code ec;
    fs::remove(temp_, ec);
  }
}

bool AtomicFile::open(const std::string& path, int* error) {
  target_ = resolve_links(native_path(path));
  // A short fixed name keeps the temporary file within the name length
  // limits whatever the length of the replaced file's own name.
  const int kAttempts = 16;
  for (int i = 0; i < kAttempts; ++i) {
    fs::path name = "vostrel-" + random_suffix() + ".tmp";
    fs::path temp = target_.parent_path() / name;
    errno = 0;
    file_ = create_new(temp);
    if (file_) {
      temp_ = temp;
      // Unbuffered: each block goes to the system whole and a short write
      // is seen by the write that caused it.
      std::setvbuf(file_, nullptr, _IONBF, 0);
      return true;
    }
    if (errno != EEXIST) break;
  }
  *error = errno;
  return false;
}

bool AtomicFile::write(const unsigned char* data, std::size_t length,
                       int* error) {
  errno = 0;
  if (std::fwrite(data, 1, length, file_) == length) return true;
  *error = errno;
  return false;
}

bool AtomicFile::close(int* error) {
  errno = 0;
  int result = std::fclose(file_);
  file_ = nullptr;
  if (result == 0) return true;
  *error = errno;
  return false;
}

bool AtomicFile::commit(int* error) {
  std::error_code ec;
  fs::file_status old_status = fs::status(target_, ec);
  if (fs::exists(old_status)) {
    fs::permissions(temp_, old_status.permissions(), fs::perm_options::replace,
                    ec);
    if (ec) {
      *error = error_number(ec);
      return false;
    }
  }
  fs::rename(temp_, target_, ec);
  if (ec) {
    *error = error_number(ec);
    return false;
  }
  committed_ = true;
  return true;
}
