#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "fileio/folder_walk.h"

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { (void)closedir(dir); }
};

bool is_dot_or_dot_dot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

}  // namespace

// Lists one folder: its sub-folders go to `folders`, its matching files to
// `found`. A folder that cannot be opened or read is one entry in `found`.
void list_folder(const std::string& root, const std::string& relative,
                 const char* suffix, std::vector<std::string>* folders,
                 std::vector<FoundFile>* found) {
  std::string path = relative.empty() ? root : join_under(root, relative);
  std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
  if (!dir) {
    found->push_back(FoundFile{relative, errno});
    return;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (!entry) {
      if (errno != 0) found->push_back(FoundFile{relative, errno});
      return;
    }
    if (is_dot_or_dot_dot(entry->d_name)) continue;
    std::string name = relative.empty() ? std::string(entry->d_name)
                                        : relative + '/' + entry->d_name;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      std::string full = join_under(root, name);
      if (lstat(full.c_str(), &st) != 0) continue;  // gone meanwhile
      type = S_ISDIR(st.st_mode)   ? DT_DIR
             : S_ISLNK(st.st_mode) ? DT_LNK
             : S_ISREG(st.st_mode) ? DT_REG
                                   : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      folders->push_back(std::move(name));
      continue;
    }
    if (!has_suffix_any_case(entry->d_name, suffix)) continue;
    if (type == DT_REG) {
      found->push_back(FoundFile{std::move(name), 0});
    } else if (type == DT_LNK) {
      // A link that leads nowhere is still the container the user named:
      // its failure is reported like that of any other.
      if (!is_folder(join_under(root, name)))
        found->push_back(FoundFile{std::move(name), 0});
    }
  }
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
