/*
 * Lists a tree without recursion: a stack of frames, each owning one opened folder and the names
 * of its sub-folders still to walk, is filled by take_folder, which reads one folder's entries
 * into the shared TreeListing and queues its sub-folders. Each sub-folder is opened relative to
 * its parent's frame, or to the root for the first level. Results are sorted only once the whole
 * walk ends, so the order folders are visited in never shows. FolderChain keeps the folders opened
 * from the root down and, on each call, reuses the part of that chain the new path shares with the
 * last one.
 */
#include "fileio/walk/folder_walk.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "fileio/base/temporary_name.h"

namespace {

char lower_ascii(char c) {
  // Only ASCII letters are lowered; bytes of multi-byte UTF-8 characters lie outside 'A'..'Z' and
  // pass unchanged.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string relative_child(const std::string& relative,
                           const std::string& name) {
  // The root's relative path is empty, so its children get no leading slash: "" and "x.fuz" give
  // "x.fuz", "a" and "b" give "a/b".
  return relative.empty() ? name : relative + '/' + name;
}

// The names a run reads or writes.
bool names_a_run_file(const std::string& name) {
  return has_suffix_any_case(name, ".fuz") ||
         has_suffix_any_case(name, ".xwm") || has_suffix_any_case(name, ".lip");
}

// A folder being walked; the root's own frame holds no folder of its own.
struct Frame {
  Folder owned;
  std::string relative;
  std::vector<std::string> pending;  // sub-folders still to walk
};

// What a listing held at the name of a file's output: a regular file,
// nothing, or anything else (looked at when it is opened).
Listed listed_at(const std::unordered_map<std::string, EntryKind>& kinds,
                 const std::string& name, const char* output_suffix) {
  // The output name replaces the last four characters: "top.fuz" with ".xwm" looks up "top.xwm". A
  // name too short for that is left unknown.
  if (!output_suffix || name.size() < 4) return Listed::kUnknown;
  auto found = kinds.find(name.substr(0, name.size() - 4) + output_suffix);
  if (found == kinds.end()) return Listed::kNothing;
  return found->second == EntryKind::kFile ? Listed::kRegularFile
                                           : Listed::kUnknown;
}

// Lists one folder into the listing and its sub-folders into the frame.
void take_folder(Frame* frame, const Folder& folder, const char* suffix,
                 const OutputSuffixes& outputs,
                 const std::function<void(const FileId&)>& seen,
                 TreeListing* listing) {
  std::vector<FolderEntry> entries;
  if (Cause cause = list_entries(folder, &entries)) {
    listing->found.push_back(
        FoundFile{frame->relative, FoundFile::kUnreadableFolder, cause, {}});
    return;
  }
  std::unordered_map<std::string, EntryKind> kinds;
  // The name map is built only when at least one output suffix is asked for.
  if (outputs[0] || outputs[1])
    for (const FolderEntry& entry : entries) kinds[entry.name] = entry.kind;
  for (FolderEntry& entry : entries) {
    // Called before the kind is looked at, so folders and links with a run file's name are
    // reported too.
    if (seen && entry.id_known && names_a_run_file(entry.name)) seen(entry.id);
    if (entry.kind == EntryKind::kFolder) {
      frame->pending.push_back(std::move(entry.name));
      continue;
    }
    // Temporary files are gathered whatever the suffix, even when it is null.
    if (entry.kind == EntryKind::kFile && is_temporary_file_name(entry.name))
      listing->temporary_files.push_back(
          relative_child(frame->relative, entry.name));
    if (!suffix) continue;
    bool matches = has_suffix_any_case(entry.name, suffix);
    if (entry.kind == EntryKind::kFile && matches)
      listing->found.push_back(
          FoundFile{relative_child(frame->relative, entry.name),
                    FoundFile::kFile,
                    {},
                    {listed_at(kinds, entry.name, outputs[0]),
                     listed_at(kinds, entry.name, outputs[1])}});
    else if ((entry.kind == EntryKind::kLink && matches) ||
             entry.kind == EntryKind::kLinkToFolder)
      listing->found.push_back(
          FoundFile{relative_child(frame->relative, entry.name),
                    FoundFile::kLink,
                    {},
                    {}});
  }
}

}  // namespace

bool has_suffix_any_case(const std::string& name, const char* suffix) {
  std::size_t length = std::strlen(suffix);
  if (name.size() < length) return false;
  std::size_t start = name.size() - length;
  for (std::size_t i = 0; i < length; ++i)
    if (lower_ascii(name[start + i]) != lower_ascii(suffix[i])) return false;
  return true;
}

void list_tree(const Folder& root, const char* suffix, TreeListing* listing,
               const OutputSuffixes& outputs,
               const std::function<void(const FileId&)>& run_file_seen) {
  // A stack of folders being walked rather than recursion: a tree of any
  // depth costs one frame per level, never the process stack.
  std::vector<Frame> stack(1);
  // The root's frame owns no open folder; its children are opened from `root` itself.
  take_folder(&stack.back(), root, suffix, outputs, run_file_seen, listing);
  while (!stack.empty()) {
    // `top` refers into the stack and must not be used after the push_back below, which may
    // reallocate.
    Frame& top = stack.back();
    if (top.pending.empty()) {
      stack.pop_back();
      continue;
    }
    Frame child;
    std::string name = std::move(top.pending.back());
    top.pending.pop_back();
    child.relative = relative_child(top.relative, name);
    const Folder& parent = top.owned.is_open() ? top.owned : root;
    if (Cause cause = open_child_folder(parent, name, &child.owned)) {
      listing->found.push_back(
          FoundFile{child.relative, FoundFile::kUnreadableFolder, cause, {}});
      // An unreadable folder is recorded and its siblings are still walked.
      continue;
    }
    stack.push_back(std::move(child));
    take_folder(&stack.back(), stack.back().owned, suffix, outputs,
                run_file_seen, listing);
  }
  // Byte order of the whole path: "a-b/x.fuz" sorts before "a/x.fuz".
  std::sort(listing->found.begin(), listing->found.end(),
            [](const FoundFile& a, const FoundFile& b) {
              return a.relative < b.relative;
            });
  std::sort(listing->temporary_files.begin(), listing->temporary_files.end());
  listing->found.shrink_to_fit();
}

const Folder* FolderChain::open_down_to(const std::string& relative,
                                        std::string* failed_at, Cause* cause) {
  std::vector<std::string> wanted;
  // Only components followed by '/' are taken, so the file's own name is dropped:
  // "outer/inner/a.fuz" wants {"outer", "inner"}.
  for (std::size_t start = 0;;) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string::npos) break;
    wanted.push_back(relative.substr(start, slash - start));
    start = slash + 1;
  }
  std::size_t kept = 0;
  // Held {"a","b"} and wanted {"a","c"} keep one folder; "b" is closed by the resize.
  while (kept < names_.size() && kept < wanted.size() &&
         names_[kept] == wanted[kept])
    ++kept;
  names_.resize(kept);
  folders_.resize(kept);
  while (names_.size() < wanted.size()) {
    const Folder& parent = folders_.empty() ? root_ : folders_.back();
    Folder next;
    const std::string& name = wanted[names_.size()];
    if ((*cause = open_child_folder(parent, name, &next))) {
      failed_at->clear();
      // The path up to and including the folder that failed: failing at "inner" gives
      // "outer/inner".
      for (std::size_t i = 0; i <= names_.size(); ++i)
        *failed_at = relative_child(*failed_at, wanted[i]);
      return nullptr;
    }
    names_.push_back(name);
    folders_.push_back(std::move(next));
  }
  // A file directly under the root gets the root itself.
  return folders_.empty() ? &root_ : &folders_.back();
}
