// The files of a tree, listed folder by folder through the folders held
// open, and the chain of folders a run holds while it works in one.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "fileio/base/file_id.h"
#include "fileio/folder/folder.h"

// The names a walk's files give their outputs: the last four characters
// replaced by each suffix (none where null).
using OutputSuffixes = std::array<const char*, 2>;

// One file of a tree, a link left alone, or a folder that could not be read.
struct FoundFile {
  enum Kind : std::uint8_t { kFile, kLink, kUnreadableFolder };
  // Relative to the tree's root, its names joined by '/' on every platform.
  std::string relative;
  Kind kind = kFile;
  Cause cause;  // why a folder could not be read
  // What the folder's listing held at each output's name.
  std::array<Listed, 2> outputs = {Listed::kUnknown, Listed::kUnknown};
};

struct TreeListing {
  std::vector<FoundFile> found;
  // The temporary files of replacements (another run's, or one ended by
  // SIGKILL or a power cut) found in the tree, relative to its root, sorted.
  std::vector<std::string> temporary_files;
};

// Every file under `root`, in every sub-folder, whose name ends in `suffix`
// in any letter case, every link with such a name or to a folder, and every
// folder that could not be read, sorted by the bytes of the relative path,
// so that two walks of one tree agree, and every temporary file of a
// replacement. A null suffix finds no other file. Each file found is told
// what its folder's listing held at its outputs' names. `run_file_seen` is
// told the identity of every file under a name a run reads or writes (.fuz,
// .xwm or .lip), where the listing gives it.
void list_tree(const Folder& root, const char* suffix, TreeListing* listing,
               const OutputSuffixes& outputs = {},
               const std::function<void(const FileId&)>& run_file_seen = {});

// The folders from a tree's root down to the one a file lies in, held while
// files of that folder are worked on: files of one folder come one after the
// other, so each folder is opened once.
class FolderChain {
 public:
  explicit FolderChain(const Folder& root) : root_(root) {}
  // The folder `relative` lies in, opened down the chain from the root, or
  // null with the relative path of the folder on the way that could not be
  // opened and why.
  const Folder* open_down_to(const std::string& relative,
                             std::string* failed_at, Cause* cause);

 private:
  const Folder& root_;
  std::vector<std::string> names_;
  std::vector<Folder> folders_;
};

// Whether `name` ends in the four-character `suffix`, ASCII letters in any
// case.
bool has_suffix_any_case(const std::string& name, const char* suffix);
