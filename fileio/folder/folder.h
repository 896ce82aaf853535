// A folder the run holds open and a name in it: every file of a run is
// reached through the folder it lies in, and every folder below one the
// user named is opened through its parent, never through a link, so that
// nothing renamed or linked meanwhile can lead the run elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fileio/base/failure.h"
#include "fileio/base/file_id.h"
#include "fileio/base/system.h"

// What a name of a run may be. A name the user gave is taken as any program
// takes it: its links are followed, and an output may be a pipe or a device.
// A name met in a folder run must be a regular file of its own (one name),
// never reached through a link, so that whatever is renamed or linked in the
// tree while the run goes on cannot send it elsewhere.
enum class NameRule : std::uint8_t { kAnyFile, kPlainFileOnly };

// What a folder run's listing held at a name. The open checks what it gets
// all the same (a regular file, nothing the guard refuses), so a name the
// listing showed as a regular file needs no look of its own before it, and
// one it did not hold is created as a new file, never opening whatever came
// there since.
enum class Listed : std::uint8_t { kUnknown, kRegularFile, kNothing };

// A file of a run: a name in a folder the run holds open. On Windows the
// name is the whole path (in a folder run its exact long form under a folder
// held open), which the system resolves once more at each call.
constexpr int kWorkingFolder = -100;
struct FileRef {
  std::string shown;  // how entries name it
  std::string name;
  int folder = kWorkingFolder;  // a descriptor; POSIX only
  NameRule rule = NameRule::kAnyFile;
  // Why the folder it lies in could not be opened: every use of the file
  // fails so, as opening it by its path would have.
  Cause folder_error;
  Listed listed = Listed::kUnknown;
};
#ifndef _WIN32
// The folder `file` lies in as the *at calls take it.
int folder_descriptor(const FileRef& file);
#endif

// What is at the name now, looked at as its rule says (a name that may not
// lead through a link is looked at as itself): 0 with *stamp filled, or why
// it could not be looked at (ENOENT where nothing is there). The stamp
// gives the kind, the identity and the links; a link looked at as itself
// is Reason::kSymbolicLink.
Cause look_at(const FileRef& file, FileStamp* stamp);

// What file a name finally leads to, as its rule lets it be followed. False
// where it leads to none.
bool identity_of(const FileRef& file, FileId* id);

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
  explicit Folder(int fd) : fd_(fd) {}
  int fd() const { return fd_.get(); }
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
  FileDescriptor fd_;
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

  // The file the user named by `path`, shown as given, as a name in its
  // folder, which is opened here once and held. The system resolves the
  // path's folder; the last name is used as it stands, links and all. On
  // Windows the name is the path as given, which the system alone resolves (a
  // drive's current folder, a device name).
  FileRef file_in_held_folder(const std::string& path);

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
Cause list_entries(const Folder& folder, std::vector<FolderEntry>* entries);

// The path of `relative` under `root`, with the platform's separator.
std::string join_under(const std::string& root, const std::string& relative);

// True when the path names a folder (a link to one counts).
bool is_folder(const std::string& path);
// True when anything is there at the path, a link that leads nowhere too.
bool path_exists(const std::string& path);
