// The folders of a tree, held open while the run works in them: every folder
// below the one the user named is opened through its parent, never through a
// link, so that nothing renamed or linked in the tree meanwhile can lead the
// run out of it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fileio/file_id.h"
#include "fileio/file_io.h"

// Which links a name may lead through to the file it finally names.
enum class LinkTrust : std::uint8_t {
  kAny,      // a name the user gave: every link, as the system follows them
  kUsersOwn  // errors.log: only links the running user (or root) made
};

// A folder the run holds open: on POSIX its descriptor, on Windows a handle
// that shares no delete access (so that nobody renames it away while held)
// and its exact long path; a tree's root on Windows also holds every folder
// above it the same way, where the system lets it.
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
  // Takes the descriptor of an open folder.
  explicit Folder(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
#endif

 private:
#ifdef _WIN32
  friend Cause open_root_folder(const std::string& path, Folder* folder);
  friend Cause open_child_folder(const Folder& parent, const std::string& name,
                                 Folder* child);
  void* handle_ = nullptr;
  std::wstring path_;
  std::vector<void*> above_;
#else
  int fd_ = -1;
#endif
};

// Opens the folder the user named, through links (it is theirs to name).
Cause open_root_folder(const std::string& path, Folder* folder);
// Opens a folder inside `parent`; a link there is refused
// (Reason::kSymbolicLink).
Cause open_child_folder(const Folder& parent, const std::string& name,
                        Folder* child);

// A file of a folder run by its name in a held folder, named in entries as
// `shown`.
FileRef file_in(const Folder& folder, const std::string& name,
                const std::string& shown);

// The folders of the names given on the command line, each opened once and
// held for the run, so that a name the user gave is reached as a folder
// run's names are: through the folder it lies in.
class GivenFolders {
 public:
  GivenFolders() = default;
  GivenFolders(const GivenFolders&) = delete;
  GivenFolders& operator=(const GivenFolders&) = delete;

  // The file the user named by `path`, shown as given. The system resolves
  // the path's folder, once; the last name is used as it stands, links and
  // all. On Windows the name is the path as given, which the system alone
  // resolves (a drive's current folder, a device name).
  FileRef file(const std::string& path);

 private:
  std::vector<std::pair<std::string, Folder>> folders_;
};

#ifndef _WIN32
// The name that the links at `file` finally lead to, each link read from
// itself and followed as `trust` allows (another user's link is
// Reason::kForeignLink; a chain longer than the system follows is ELOOP);
// the folder part of a link's target is the system's to resolve. The folder
// of the final name, where it is another, is held in `held`.
Cause follow_links(const FileRef& file, LinkTrust trust, Folder* held,
                   FileRef* final);
#endif

enum class EntryKind : std::uint8_t {
  kMissing,
  kFile,
  kFolder,
  kLink,  // a symbolic link or another reparse point, to anything
  kLinkToFolder,
  kOther,  // a pipe, a socket, a device
};
// What a name in a held folder is now, links not followed. A look that
// fails other than for a missing name answers kMissing with *cause set.
EntryKind kind_of(const Folder& folder, const std::string& name, Cause* cause);

struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::kOther;
  bool id_known = false;
  FileId id;
};
// Lists a held folder.
Cause list_entries(const Folder& folder, std::vector<FolderEntry>* entries);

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
  // A file of the tree that a run may read or write (a name ending in .fuz,
  // .xwm or .lip) is the error log.
  bool holds_log = false;
  // The temporary files of replacements (another run's, or one ended by
  // SIGKILL or a power cut) found in the tree, relative to its root, sorted.
  std::vector<std::string> temporary_files;
};

// Every file under `root`, in every sub-folder, whose name ends in `suffix`
// in any letter case, every link with such a name or to a folder, and every
// folder that could not be read, sorted by the bytes of the relative path,
// so that two walks of one tree agree, and every temporary file of a
// replacement. A null suffix finds no other file and looks for the log. Each
// file found is told what its folder's listing held at its outputs' names.
void list_tree(const Folder& root, const char* suffix, const FileId* log,
               TreeListing* listing, const OutputSuffixes& outputs = {});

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

// The path of `relative` under `root`, with the platform's separator.
std::string join_under(const std::string& root, const std::string& relative);

// Whether `name` ends in the four-character `suffix`, ASCII letters in any
// case.
bool has_suffix_any_case(const std::string& name, const char* suffix);

// True when the path names a folder (a link to one counts).
bool is_folder(const std::string& path);
// True when anything is there at the path, a link that leads nowhere too.
bool path_exists(const std::string& path);
