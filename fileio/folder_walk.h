// The folders of a tree, held open while the run works in them: every folder
// below the one the user named is opened through its parent, never through a
// link, so that nothing renamed or linked in the tree meanwhile can lead the
// run out of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fileio/file_id.h"
#include "fileio/file_io.h"

// A folder the run holds open: on POSIX its descriptor, on Windows a handle
// that shares no delete access (so that nobody renames it away while held)
// and its exact long path; a tree's root on Windows also holds every folder
// above it the same way.
class Folder {
 public:
  Folder() = default;
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  bool is_open() const;
#ifdef _WIN32
  void* handle() const { return handle_; }
  const std::wstring& path() const { return path_; }
#else
  int fd() const { return fd_; }
#endif

 private:
  friend int open_root_folder(const std::string& path, Folder* folder);
  friend int open_child_folder(const Folder& parent, const std::string& name,
                               Folder* child);
#ifdef _WIN32
  void* handle_ = nullptr;
  std::wstring path_;
  std::vector<void*> above_;
#else
  int fd_ = -1;
#endif
};

// Opens the folder the user named, through links (it is theirs to name).
// Answers 0 or the system's error number.
int open_root_folder(const std::string& path, Folder* folder);
// Opens a folder inside `parent`; a link there is refused with
// kErrorSymbolicLink.
int open_child_folder(const Folder& parent, const std::string& name,
                      Folder* child);

// A file by its name in a held folder, named in entries as `shown`.
FileRef file_in(const Folder& folder, const std::string& name,
                const std::string& shown);

enum class EntryKind : std::uint8_t {
  kMissing,
  kFile,
  kFolder,
  kLink,  // a symbolic link or another reparse point, to anything
  kLinkToFolder,
  kOther,  // a pipe, a socket, a device
};
// What a name in a held folder is now, links not followed. A look that
// fails other than for a missing name answers kMissing with *error set.
EntryKind kind_of(const Folder& folder, const std::string& name, int* error);

struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::kOther;
  bool id_known = false;
  FileId id;
};
// Lists a held folder. Answers 0 or the system's error number.
int list_entries(const Folder& folder, std::vector<FolderEntry>* entries);

// One file of a tree, a link left alone, or a folder that could not be read.
struct FoundFile {
  enum Kind : std::uint8_t { kFile, kLink, kUnreadableFolder };
  // Relative to the tree's root, its names joined by '/' on every platform.
  std::string relative;
  Kind kind = kFile;
  int error = 0;  // for a folder that could not be read
};

struct TreeListing {
  std::vector<FoundFile> found;
  // A file of the tree that a run may read or write (a name ending in .fuz,
  // .xwm or .lip) is the error log.
  bool holds_log = false;
};

// Every file under `root`, in every sub-folder, whose name ends in `suffix`
// in any letter case, every link with such a name or to a folder, and every
// folder that could not be read, sorted by the bytes of the relative path,
// so that two walks of one tree agree. A null suffix finds nothing and only
// looks for the log.
void list_tree(const Folder& root, const char* suffix, const FileId* log,
               TreeListing* listing);

// The folders from a tree's root down to the one a file lies in, held while
// files of that folder are worked on: files of one folder come one after the
// other, so each folder is opened once.
class FolderChain {
 public:
  explicit FolderChain(const Folder& root) : root_(root) {}
  // The folder holding `relative`, or null with the relative path of the
  // folder on the way that could not be opened and the error.
  const Folder* folder_holding(const std::string& relative,
                               std::string* failed_at, int* error);

 private:
  const Folder& root_;
  std::vector<std::string> names_;
  std::vector<Folder> folders_;
};

// The path of `relative` under `root`, with the platform's separator.
std::string join_under(const std::string& root, const std::string& relative);

// Whether `name` ends in the four-character `suffix`, ASCII letters in any
// case.
bool has_suffix_any_case(const std::string& name, const char* suffix);

// True when the path names a folder (a link to one counts).
bool is_folder(const std::string& path);
// True when anything is there at the path, a link that leads nowhere too.
bool path_exists(const std::string& path);
