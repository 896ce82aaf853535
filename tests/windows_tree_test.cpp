// Folder runs on Windows: a tree named by a drive-relative path, folders
// whose names the plain path form would change, a run ended by the
// console's Ctrl-C, folders above a tree that another program holds; and
// names the user gave that are links.
#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fileio/base/text.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

// write_file, with the folders the file lies in.
void put(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
}

Bytes xwm_of(const Bytes& container, std::size_t lip) {
  return Bytes(container.begin() + 12 + static_cast<long>(lip),
               container.end());
}

// A container whose lip block runs past its end.
Bytes damaged_container() {
  return concat({bytes_of("FUZE"), {1, 0, 0, 0, 0xff, 0, 0, 0}, {1, 2}});
}

std::string damaged_entry(const std::string& path) {
  return entry("fuz file is damaged (its lip block runs past its end): " +
               path);
}

// The long form of a path, which keeps a name ending in a dot or a space as
// it is; the plain form drops those.
fs::path exact(const fs::path& path) {
  return fs::path(L"\\\\?\\" + fs::absolute(path).make_preferred().native());
}

// The names in a folder given in the long form, sorted, folders marked.
struct Listed {
  std::string name;
  bool folder;
};
std::vector<Listed> listing_of(const fs::path& path) {
  std::vector<Listed> listed;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((path / "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return listed;
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..")
      listed.push_back(
          Listed{utf8_from_wide(name),
                 (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::sort(listed.begin(), listed.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return listed;
}

Names names_in(const fs::path& path) {
  Names names;
  for (const Listed& listed : listing_of(path)) names.push_back(listed.name);
  return names;
}

// Removes a folder and everything in it by the long form of each path: the
// runtime's removal, given a name ending in a dot, removes the name without
// it, and never ends.
void remove_exactly(const fs::path& path) {
  for (const Listed& listed : listing_of(path)) {
    fs::path inner = path / native_name(listed.name);
    if (listed.folder)
      remove_exactly(inner);
    else
      DeleteFileW(inner.c_str());
  }
  RemoveDirectoryW(path.c_str());
}

// A tree with such names, removed before the test's folder is.
class ExactTree {
 public:
  explicit ExactTree(const fs::path& path) : path_(exact(path)) {}
  ~ExactTree() { remove_exactly(path_); }
  ExactTree(const ExactTree&) = delete;
  ExactTree& operator=(const ExactTree&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// put, for a path in the long form, which the runtime's making of folders
// does not take: the folders are made one by one, `from` and those below.
void put_exact(const fs::path& from, const fs::path& relative,
               const Bytes& bytes) {
  fs::path folder = from;
  auto make = [](const fs::path& path) {
    if (!CreateDirectoryW(path.c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS)
      throw std::runtime_error("cannot make folder " +
                               utf8_from_wide(path.native()));
  };
  make(folder);
  for (const fs::path& name : relative.parent_path()) make(folder /= name);
  write_file(folder / relative.filename(), bytes);
}

bool is_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// The host's path of a folder under Wine, or empty.
std::string host_path(const fs::path& path) {
  using UnixName = char*(CDECL*)(const wchar_t*);
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  FARPROC found =
      kernel32 ? GetProcAddress(kernel32, "wine_get_unix_file_name") : nullptr;
  if (!found) return std::string();
  auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(found));
  char* name = unix_name(fs::absolute(path).c_str());
  if (!name) return std::string();
  std::string copy = name;
  HeapFree(GetProcessHeap(), 0, name);
  return copy;
}

// Starts a program of the host system; Wine starts one like any other, its
// arguments read from the command line as a Windows program reads them, but
// hands back a process that has ended at once, whatever the program does:
// callers wait for what it does to show.
void start_host_program(const std::string& command) {
  std::wstring line = wide_from_utf8(command);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process))
    return;
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
}

// Waits for what a host program does, for as long as any such program could
// take: only the set-up waits so, never what a test checks.
bool shows_up(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    Sleep(25);
  }
  return false;
}

// What file or folder a path leads to.
bool file_information(const std::wstring& path,
                      BY_HANDLE_FILE_INFORMATION* info) {
  HANDLE handle = CreateFileW(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool known = GetFileInformationByHandle(handle, info) != 0;
  CloseHandle(handle);
  return known;
}

// A drive letter that leads to a folder for as long as the object lives,
// as `subst` makes one. Windows takes the definition the test process
// makes for every process of the session. Wine does not reach files
// through such a definition: its drives are the links in the prefix's
// dosdevices folder, and one is made there.
class MappedDrive {
 public:
  explicit MappedDrive(const fs::path& folder) : folder_(folder) {
    DWORD used = GetLogicalDrives();
    for (wchar_t letter = L'Y'; letter >= L'H' && name_.empty(); --letter) {
      if (used & (1u << (letter - L'A'))) continue;
      std::wstring drive = std::wstring(1, letter) + L":";
      if (is_wine() ? link_in_prefix(letter) : define(drive)) name_ = drive;
    }
  }
  ~MappedDrive() {
    if (name_.empty()) return;
    if (!host_link_.empty()) {
      start_host_program("/bin/rm -f \"" + host_link_ + "\"");
      std::wstring root = name_ + L"\\";
      shows_up([&root] {
        return GetFileAttributesW(root.c_str()) == INVALID_FILE_ATTRIBUTES;
      });
    } else {
      DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE,
                       name_.c_str(), folder_.c_str());
    }
  }
  MappedDrive(const MappedDrive&) = delete;
  MappedDrive& operator=(const MappedDrive&) = delete;

  // "Y:", or empty when no drive could be made, with the reason.
  const std::wstring& name() const { return name_; }
  const std::string& why_not() const { return why_not_; }

 private:
  // The drive is the test's only when its root is the test's folder: a
  // letter another program took meanwhile is passed over.
  bool leads_to_folder(const std::wstring& drive) const {
    BY_HANDLE_FILE_INFORMATION mapped, own;
    return file_information(drive + L"\\", &mapped) &&
           file_information(folder_.native(), &own) &&
           mapped.nFileIndexHigh == own.nFileIndexHigh &&
           mapped.nFileIndexLow == own.nFileIndexLow;
  }

  bool define(const std::wstring& drive) {
    if (!DefineDosDeviceW(0, drive.c_str(), folder_.c_str())) {
      why_not_ = "DefineDosDeviceW failed: " + std::to_string(GetLastError());
      return false;
    }
    if (leads_to_folder(drive)) return true;
    DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE,
                     drive.c_str(), folder_.c_str());
    why_not_ = "the drive defined does not lead to the folder";
    return false;
  }

  bool link_in_prefix(wchar_t letter) {
    const char* prefix = std::getenv("WINEPREFIX");
    std::string target = host_path(folder_);
    if (!prefix || !*prefix || target.empty()) {
      why_not_ = "the Wine prefix or the folder's host path is unknown";
      return false;
    }
    std::string link = std::string(prefix) + "/dosdevices/" +
                       static_cast<char>(letter - L'A' + 'a') + ":";
    start_host_program("/bin/ln -s \"" + target + "\" \"" + link + "\"");
    std::wstring drive = std::wstring(1, letter) + L":";
    if (shows_up([this, &drive] { return leads_to_folder(drive); })) {
      host_link_ = link;
      return true;
    }
    why_not_ = "no link in the prefix's dosdevices folder could be made";
    return false;
  }

  fs::path folder_;
  std::wstring name_;
  std::string host_link_;
  std::string why_not_;
};

// A drive-relative root is the drive's current folder: with Y: mapped to a
// folder and Y:\sub the working folder, "Y:" is Y:\sub and "Y:deeper" is
// Y:\sub\deeper, never the drive's root nor a folder in it. The containers
// outside the named folder stay as they are; the entries name the files as
// the user's path does.
TEST(WindowsTree, ADriveRelativeRootIsTheDrivesCurrentFolder) {
  struct Case {
    const char* below;  // what follows the drive letter and its colon
    int done;
    bool shallow_done;  // sub\v.fuz lies under the root
  };
  const Case cases[] = {{"", 2, true}, {"deeper", 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.below);
    TempDir dir;
    Bytes canary = make_container(lip_bytes(3), riff_bytes(20));
    Bytes decoy = make_container(lip_bytes(4), riff_bytes(21, 1));
    Bytes shallow = make_container(lip_bytes(5), riff_bytes(22, 2));
    Bytes deep = make_container(lip_bytes(6), riff_bytes(23, 3));
    put(dir / "canary.fuz", canary);
    put(dir / "deeper" / "w.fuz", decoy);
    put(dir / "sub" / "v.fuz", shallow);
    put(dir / "sub" / "deeper" / "w.fuz", deep);
    put(dir / "sub" / "deeper" / "bad.fuz", damaged_container());
    MappedDrive drive(dir.path());
    if (drive.name().empty()) GTEST_SKIP() << drive.why_not();
    std::string letter = utf8_from_wide(drive.name());

    RunResult result = run_tool(fs::path(drive.name() + L"\\sub"),
                                {"-e", letter + c.below, "/l"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, summary(c.done, 1));
    EXPECT_EQ(read_log(dir / "sub"), damaged_entry(letter + "deeper\\bad.fuz"));
    EXPECT_EQ(read_file(dir / "sub" / "deeper" / "w.xwm"), xwm_of(deep, 6));
    EXPECT_EQ(read_file(dir / "sub" / "deeper" / "w.lip"), lip_bytes(6));
    EXPECT_EQ(fs::exists(dir / "sub" / "v.xwm"), c.shallow_done);
    if (c.shallow_done) {
      EXPECT_EQ(read_file(dir / "sub" / "v.xwm"), xwm_of(shallow, 5));
    }
    EXPECT_EQ(list_dir(dir.path()), (Names{"canary.fuz", "deeper", "sub"}));
    EXPECT_EQ(list_dir(dir / "deeper"), (Names{"w.fuz"}));
    EXPECT_EQ(read_file(dir / "canary.fuz"), canary);
  }
}

// Folders whose names differ only by a dot or a space at their end are
// folders of their own: each container is taken out exactly once, from its
// own folder, and gets its own new audio back.
TEST(WindowsTree, NamesEndingInADotOrASpaceAreFoldersOfTheirOwn) {
  TempDir dir;
  ExactTree tree(dir / "t");
  const fs::path& t = tree.path();
  const char* const folders[] = {"sub", "sub.", "sub ", "sub.."};
  std::vector<Bytes> containers;
  for (unsigned char i = 0; i < 4; ++i) {
    containers.push_back(make_container(lip_bytes(3 + i), riff_bytes(20, i)));
    put_exact(t, fs::path(folders[i]) / "a.fuz", containers.back());
  }
  put_exact(t, fs::path("sub.") / "bad.fuz", damaged_container());

  RunResult out = run_tool(dir.path(), {"-e", "t", "/l"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.out, summary(4, 1));
  EXPECT_EQ(read_log(dir.path()), damaged_entry("t\\sub.\\bad.fuz"));
  EXPECT_EQ(names_in(t), (Names{"sub", "sub ", "sub.", "sub.."}));
  for (unsigned char i = 0; i < 4; ++i) {
    SCOPED_TRACE(folders[i]);
    fs::path folder = t / folders[i];
    EXPECT_EQ(read_file(folder / "a.xwm"),
              xwm_of(containers[i], std::size_t{3} + i));
    EXPECT_EQ(read_file(folder / "a.lip"), lip_bytes(std::size_t{3} + i));
    Names expected = {"a.fuz", "a.lip", "a.xwm"};
    if (i == 1) expected.push_back("bad.fuz");
    EXPECT_EQ(names_in(folder), expected);
    write_file(folder / "a.xwm",
               riff_bytes(40, static_cast<unsigned char>(i + 10)));
  }
  fs::remove(exact(dir / "errors.log"));
  fs::remove(t / "sub." / "bad.fuz");

  RunResult in = run_tool(dir.path(), {"-i", "t", "t"});
  EXPECT_EQ(in.status, 0) << read_log(dir.path());
  EXPECT_EQ(in.out, summary(4, 0));
  for (unsigned char i = 0; i < 4; ++i) {
    SCOPED_TRACE(folders[i]);
    EXPECT_EQ(
        read_file(t / folders[i] / "a.fuz"),
        make_container(lip_bytes(std::size_t{3} + i),
                       riff_bytes(40, static_cast<unsigned char>(i + 10))));
    EXPECT_EQ(names_in(t / folders[i]), (Names{"a.fuz", "a.lip", "a.xwm"}));
  }
}

// The console's Ctrl-C as the system delivers it: a thread started in the
// process at the routine that runs its handlers. A child in the test's own
// console cannot be sent one under Wine, which gives a test program run
// from a pipe no console to share.
bool send_ctrl_c(HANDLE process, std::string* why_not) {
  FARPROC routine = nullptr;
  for (const wchar_t* module : {L"kernelbase.dll", L"kernel32.dll"}) {
    HMODULE loaded = GetModuleHandleW(module);
    if (loaded && (routine = GetProcAddress(loaded, "CtrlRoutine"))) break;
  }
  if (!routine) {
    *why_not = "this system exports no CtrlRoutine to start a Ctrl-C at";
    return false;
  }
  HANDLE thread = CreateRemoteThread(
      process, nullptr, 0,
      reinterpret_cast<LPTHREAD_START_ROUTINE>(
          reinterpret_cast<void*>(routine)),
      reinterpret_cast<void*>(static_cast<std::uintptr_t>(CTRL_C_EVENT)), 0,
      nullptr);
  if (!thread) {
    *why_not = "no thread could be started in the tool: " +
               std::to_string(GetLastError());
    return false;
  }
  CloseHandle(thread);
  return true;
}

bool holds_temporary_file(const fs::path& folder) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder / "vostrel-*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

bool holds_file(const fs::path& folder, const char* name) {
  return GetFileAttributesW((folder / name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

struct Interrupted {
  DWORD status = 0;
  bool sent = false;  // the Ctrl-C went out while the tool ran
  std::string why_not;
};

// Runs the tool in `dir` and sends it a Ctrl-C as soon as a temporary file
// shows in `watched` (or, given, the file of that name).
Interrupted interrupt_when_writing(const fs::path& dir,
                                   const std::vector<std::string>& args,
                                   const fs::path& watched,
                                   const char* name = nullptr) {
  Interrupted result;
  std::wstring command = L"\"" + wide_from_utf8(tool_binary()) + L"\"";
  for (const std::string& arg : args) command += L" " + wide_from_utf8(arg);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, dir.c_str(), &startup, &process)) {
    result.why_not =
        "the tool did not start: " + std::to_string(GetLastError());
    return result;
  }
  while (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) {
    if (!result.sent &&
        (name ? holds_file(watched, name) : holds_temporary_file(watched))) {
      result.sent = send_ctrl_c(process.hProcess, &result.why_not);
      if (!result.sent) break;
    }
    Sleep(1);
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &result.status);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return result;
}

// Ctrl-C while a container is being replaced: the run ends with the status
// the console gives a process it ends (Wine's own handler would end it with
// 0), the container in flight and those after it are as they were and no
// temporary file stays. A Ctrl-C that comes while the new file is moved in
// waits: a folder run then ends once that container is done, a single
// container's run ends as what it did.
TEST(WindowsTree, CtrlCEndsTheRunWithItsStatusAndLeavesNoTrace) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    DWORD status_if_replaced;
    bool first_done;  // a\first.fuz comes before the big container
  };
  const Case cases[] = {
      {"folder run", {"-i", ".", "."}, STATUS_CONTROL_C_EXIT, true},
      {"one container", {"-i", "b\\big.fuz", "b\\big.xwm"}, 0, false},
  };
  Bytes old_container = make_container(lip_bytes(4), riff_bytes(30));
  Bytes big_audio = riff_bytes(std::size_t{256} << 20, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The first container lies in a folder the test does not watch: only
    // the big one's temporary file sends the Ctrl-C.
    put(dir / "a" / "first.xwm", riff_bytes(40, 1));
    put(dir / "b" / "big.xwm", big_audio);
    put(dir / "c.xwm", riff_bytes(41, 3));
    Interrupted run;
    // A tool that finished before the test saw its temporary file gets
    // another try.
    for (int attempt = 0; attempt < 5 && !run.sent; ++attempt) {
      for (const char* container : {"a/first.fuz", "b/big.fuz", "c.fuz"})
        put(dir / container, old_container);
      run = interrupt_when_writing(dir.path(), c.args, dir / "b");
      if (!run.sent && !run.why_not.empty()) GTEST_SKIP() << run.why_not;
    }
    ASSERT_TRUE(run.sent) << "the tool always finished first";
    bool replaced = read_file(dir / "b" / "big.fuz") != old_container;
    EXPECT_EQ(run.status,
              replaced ? c.status_if_replaced : DWORD{STATUS_CONTROL_C_EXIT})
        << std::hex << run.status;
    if (replaced) {
      EXPECT_EQ(read_file(dir / "b" / "big.fuz"),
                make_container(lip_bytes(4), big_audio));
    }
    EXPECT_EQ(read_file(dir / "a" / "first.fuz"),
              c.first_done ? make_container(lip_bytes(4), riff_bytes(40, 1))
                           : old_container);
    EXPECT_EQ(read_file(dir / "c.fuz"), old_container);
    EXPECT_EQ(list_dir(dir / "a"), (Names{"first.fuz", "first.xwm"}));
    EXPECT_EQ(list_dir(dir / "b"), (Names{"big.fuz", "big.xwm"}));
    EXPECT_EQ(list_dir(dir.path()),
              (Names{"a", "b", "c.fuz", "c.xwm", "errors.log"}));
    EXPECT_EQ(read_log(dir.path()), "");
  }
}

// Ctrl-C before the run has made any temporary file, while it extracts:
// the run still ends with the status of an interrupted process, never with
// a success.
TEST(WindowsTree, CtrlCBeforeAnyTemporaryFileEndsTheRunAsInterrupted) {
  TempDir dir;
  Interrupted run;
  for (int attempt = 0; attempt < 5 && !run.sent; ++attempt) {
    fs::remove(dir / "big.xwm");
    put(dir / "big.fuz",
        make_container(lip_bytes(4), riff_bytes(std::size_t{256} << 20, 2)));
    run = interrupt_when_writing(dir.path(), {"-e", "big.fuz"}, dir.path(),
                                 "big.xwm");
    if (!run.sent && !run.why_not.empty()) GTEST_SKIP() << run.why_not;
  }
  ASSERT_TRUE(run.sent) << "the tool always finished first";
  // A run that finished as the Ctrl-C went out wrote its whole output.
  const std::uintmax_t whole = (std::uintmax_t{256} << 20);
  if (run.status == 0 && fs::file_size(dir / "big.xwm") == whole) return;
  EXPECT_EQ(run.status, DWORD{STATUS_CONTROL_C_EXIT}) << std::hex << run.status;
}

// The byte of errors.log that a run locks to append an entry (see the error
// log's Windows half), held by the test: the run's next entry waits for it,
// up to three seconds an entry.
class HeldLog {
 public:
  explicit HeldLog(const fs::path& path) {
    handle_ =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    at_.OffsetHigh = 0x7FFFFFFF;
    held_ = handle_ != INVALID_HANDLE_VALUE &&
            LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at_);
  }
  ~HeldLog() {
    release();
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HeldLog(const HeldLog&) = delete;
  HeldLog& operator=(const HeldLog&) = delete;
  bool held() const { return held_; }
  void release() {
    if (held_) UnlockFileEx(handle_, 0, 1, 0, &at_);
    held_ = false;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  OVERLAPPED at_{};
  bool held_ = false;
};

// The tree p\tree and the new audio e\new, whose containers after the
// first fail, and a look-alike of each folder (p-alike, e-alike), whose
// containers would all be done.
void lay_out_tree_and_look_alikes(const fs::path& dir, bool extracting,
                                  const Bytes& container, int failing) {
  for (const char* top : {"p", "e", "p-alike", "e-alike"}) {
    bool alike = top[1] != '\0';
    put(dir / top / "tree" / "a.fuz", container);
    put(dir / top / "new" / "a.xwm", riff_bytes(30, 1));
    for (int i = 0; i < failing; ++i) {
      std::string stem = "b" + std::to_string(100 + i);
      put(dir / top / "tree" / (stem + ".fuz"),
          extracting && !alike ? damaged_container() : container);
      put(dir / top / "new" / (stem + ".xwm"),
          alike ? riff_bytes(30, 1) : bytes_of("not riff"));
    }
  }
}

// Starts the tool in `dir` with `args`, without waiting for it.
bool start_tool(const fs::path& dir, const std::vector<std::string>& args,
                PROCESS_INFORMATION* tool) {
  std::wstring command = L"\"" + wide_from_utf8(tool_binary()) + L"\"";
  for (const std::string& arg : args) command += L" " + wide_from_utf8(arg);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  return CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, dir.c_str(), &startup, tool);
}

// Waits for a tool that start_tool started: its exit status.
DWORD exit_status(const PROCESS_INFORMATION& tool) {
  WaitForSingleObject(tool.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(tool.hProcess, &status);
  CloseHandle(tool.hProcess);
  CloseHandle(tool.hThread);
  return status;
}

// The look-alikes of lay_out_tree_and_look_alikes, wherever they are now
// (in the place of the folders `swapped`), as they were made.
void expect_look_alikes_as_made(const fs::path& dir,
                                const std::vector<std::string>& swapped,
                                const Bytes& container, int failing) {
  for (const char* top : {"p", "e"}) {
    std::string alike = std::string(top) + "-alike";
    bool moved =
        std::find(swapped.begin(), swapped.end(), top) != swapped.end();
    fs::path now = moved ? dir / top : dir / alike;
    SCOPED_TRACE(alike);
    EXPECT_EQ(read_file(now / "tree" / "b100.fuz"), container);
    EXPECT_EQ(list_dir(now / "tree").size(),
              static_cast<std::size_t>(failing) + 1);
  }
}

// The folders above a tree stay where they are while the run works in it:
// another program's rename of a folder that holds the tree is refused, so
// that no look-alike put in its place gets a container read or written.
// The rename comes while the run is certainly under way: its first
// container is done, and the next one's entry waits for the log's lock,
// which the test holds (twenty failing containers, a minute at the least).
TEST(WindowsTree, TheFoldersAboveATreeCannotBeSwappedDuringTheRun) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> renamed;  // folders another program renames
  };
  const Case cases[] = {
      {"extraction", {"-e", "p\\tree", "/l"}, {"p"}},
      {"insertion", {"-i", "p\\tree", "e\\new"}, {"p", "e"}},
  };
  const int kFailing = 20;
  Bytes container = make_container(lip_bytes(3), riff_bytes(20));
  Bytes replaced = make_container(lip_bytes(3), riff_bytes(30, 1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    bool extracting = c.args[0] == "-e";
    lay_out_tree_and_look_alikes(dir.path(), extracting, container, kFailing);
    // Looked at by its size, never opened: an open file would refuse the
    // tool its replacement.
    auto first_done = [&dir, extracting, &replaced] {
      if (extracting) return fs::exists(dir / "p" / "tree" / "a.xwm");
      WIN32_FILE_ATTRIBUTE_DATA a{};
      return GetFileAttributesExW((dir / "p" / "tree" / "a.fuz").c_str(),
                                  GetFileExInfoStandard, &a) &&
             a.nFileSizeHigh == 0 && a.nFileSizeLow == replaced.size();
    };
    HeldLog log(dir / "errors.log");
    ASSERT_TRUE(log.held()) << GetLastError();
    PROCESS_INFORMATION tool{};
    ASSERT_TRUE(start_tool(dir.path(), c.args, &tool)) << GetLastError();
    bool started = shows_up(first_done);
    std::vector<std::string> swapped;
    for (const std::string& folder : c.renamed) {
      fs::path away = dir / (folder + "-away");
      if (started && MoveFileExW((dir / folder).c_str(), away.c_str(), 0)) {
        swapped.push_back(folder);
        MoveFileExW((dir / (folder + "-alike")).c_str(), (dir / folder).c_str(),
                    0);
      }
    }
    // Tried while the run went on: it was still waiting for the log.
    bool running = WaitForSingleObject(tool.hProcess, 0) == WAIT_TIMEOUT;
    log.release();
    DWORD status = exit_status(tool);
    ASSERT_TRUE(started) << "the first container was never done";
    EXPECT_TRUE(running) << "the run had ended before the renames";
    EXPECT_EQ(swapped, Names{}) << "renamed while the run went on";
    EXPECT_EQ(status, 1u);
    expect_look_alikes_as_made(dir.path(), swapped, container, kFailing);
    if (!swapped.empty()) continue;
    fs::path tree = dir / "p" / "tree";
    if (extracting) {
      EXPECT_EQ(read_file(tree / "a.xwm"), riff_bytes(20));
      EXPECT_EQ(read_file(tree / "a.lip"), lip_bytes(3));
    }
    EXPECT_EQ(read_file(tree / "a.fuz"), extracting ? container : replaced);
    EXPECT_EQ(list_dir(tree).size(),
              std::size_t{kFailing} + (extracting ? 3 : 1));
  }
}

// Folders above a tree that another program holds open so that the run
// cannot hold them too (open for their deletion, or shared with no reader)
// are left to the system: the run goes on as if they were not held. A
// folder inside the tree held so is the one folder not read, and its entry
// names it.
TEST(WindowsTree, AFolderAboveATreeThatAnotherProgramHoldsIsLeftToIt) {
  struct Hold {
    const char* name;
    DWORD access;
    DWORD sharing;
  };
  const Hold holds[] = {
      {"open for its deletion", DELETE,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
      {"listed, shared with no reader", FILE_LIST_DIRECTORY, FILE_SHARE_WRITE},
      {"open for its deletion, shared with nobody",
       DELETE | FILE_LIST_DIRECTORY, 0},
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {{"extraction", {"-e", "p\\tree", "/l"}},
                        {"insertion", {"-i", "p\\tree", "p\\tree"}}};
  Bytes container = make_container(lip_bytes(3), riff_bytes(20));
  for (const Hold& hold : holds) {
    for (const Case& c : cases) {
      for (const char* held : {"p", "p\\tree\\sub"}) {
        SCOPED_TRACE(std::string(hold.name) + ", " + c.name + ", " + held);
        bool extracting = c.args[0] == "-e";
        bool above = std::string(held) == "p";
        TempDir dir;
        put(dir / "p" / "tree" / "a.fuz", container);
        put(dir / "p" / "tree" / "a.xwm", riff_bytes(30, 1));
        put(dir / "p" / "tree" / "sub" / "b.fuz", container);
        put(dir / "p" / "tree" / "sub" / "b.xwm", riff_bytes(30, 2));
        HANDLE handle = CreateFileW((dir / held).c_str(), hold.access,
                                    hold.sharing, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
        RunResult result = run_tool(dir.path(), c.args);
        CloseHandle(handle);
        EXPECT_EQ(result.status, above ? 0 : 1);
        EXPECT_EQ(result.out, above ? summary(2, 0) : summary(1, 0, 1));
        EXPECT_EQ(read_log(dir.path()),
                  above ? std::string()
                        : system_entry("unable to read folder", "p\\tree\\sub",
                                       "the file is in use by another "
                                       "program"));
        fs::path tree = dir / "p" / "tree";
        if (extracting) {
          EXPECT_EQ(read_file(tree / "a.xwm"), riff_bytes(20));
          EXPECT_EQ(read_file(tree / "a.lip"), lip_bytes(3));
        } else {
          EXPECT_EQ(read_file(tree / "a.fuz"),
                    make_container(lip_bytes(3), riff_bytes(30, 1)));
        }
        // The held folder inside the tree is not entered.
        EXPECT_EQ(read_file(tree / "sub" / "b.fuz"),
                  above && !extracting
                      ? make_container(lip_bytes(3), riff_bytes(30, 2))
                      : container);
        EXPECT_EQ(read_file(tree / "sub" / "b.xwm"),
                  above && extracting ? riff_bytes(20) : riff_bytes(30, 2));
        EXPECT_EQ(list_dir(tree / "sub").size(), above && extracting ? 3u : 2u);
      }
    }
  }
}

// --- Names the user gave that are links ------------------------------------

// The short (8.3) name the system gave a file, or empty where it gives none.
std::string short_name_of(const fs::path& path) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return std::string();
  FindClose(search);
  return utf8_from_wide(found.cAlternateFileName);
}

bool same_file(const fs::path& a, const fs::path& b) {
  BY_HANDLE_FILE_INFORMATION one, other;
  return file_information(a.native(), &one) &&
         file_information(b.native(), &other) &&
         one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
         one.nFileIndexHigh == other.nFileIndexHigh &&
         one.nFileIndexLow == other.nFileIndexLow;
}

enum class LinkKind : std::uint8_t { kNone, kWindows, kHost };

// Symbolic links made by a test, each to a target relative to the link's
// folder (which must exist): a Windows one where the system makes one that
// its programs see as one; under Wine, which answers success and makes
// none, a link of the host, which Wine shows to Windows programs as the
// file it leads to, and which its file calls follow. The host's links are
// removed through the host before the test's folder is: the runtime's
// removal of a folder never ends on one whose target is gone.
class Links {
 public:
  Links() = default;
  Links(const Links&) = delete;
  Links& operator=(const Links&) = delete;
  ~Links() {
    for (const auto& [link, host] : host_links_) {
      start_host_program("/bin/rm -f \"" + host + "\"");
      fs::path removed = link;
      shows_up([&removed] {
        return GetFileAttributesW(removed.c_str()) == INVALID_FILE_ATTRIBUTES;
      });
    }
  }

  // What was made; `why_not` says why none could be. `windows_only`: no
  // host's link will do.
  LinkKind make(const fs::path& link, const std::string& target,
                std::string* why_not, bool windows_only = false) {
    // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE, which the headers lack.
    const DWORD kUnprivileged = 0x2;
    std::wstring wide_target = wide_from_utf8(target);
    if (CreateSymbolicLinkW(link.c_str(), wide_target.c_str(), kUnprivileged)) {
      DWORD attributes = GetFileAttributesW(link.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES &&
          (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return LinkKind::kWindows;
    }
    if (!is_wine() || windows_only) {
      *why_not =
          "no Windows symbolic link could be made (Windows needs "
          "developer mode or the privilege to make one; Wine makes "
          "none): " +
          std::to_string(GetLastError());
      return LinkKind::kNone;
    }
    std::string folder = host_path(link.parent_path());
    if (folder.empty()) {
      *why_not = "the host's path of the link's folder is unknown";
      return LinkKind::kNone;
    }
    std::string host = folder + "/" + utf8_from_wide(link.filename().native());
    std::string host_target = target;
    std::replace(host_target.begin(), host_target.end(), '\\', '/');
    start_host_program("/bin/ln -s \"" + host_target + "\" \"" + host + "\"");
    host_links_.emplace_back(link, host);
    fs::path led_to = link.parent_path() / native_name(target);
    if (shows_up([&] { return same_file(link, led_to); }))
      return LinkKind::kHost;
    *why_not = "no link of the host could be made";
    return LinkKind::kNone;
  }

 private:
  std::vector<std::pair<fs::path, std::string>> host_links_;
};

// A container, an output or a lip file named by a link the user gave: the
// link stays a link and the file it leads to, here of another name in
// another folder, is replaced or written, as on Linux. The link is a
// Windows symbolic link where the system makes one; under Wine it is the
// host's (see Links), where the run meets a file that the system
// reaches by another name than the one given, and no short name.
TEST(WindowsLinks, ALinkStaysALinkAndTheFileItLeadsToGetsTheNewContents) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> links;  // name, target
    std::vector<std::pair<std::string, Bytes>> written;
  };
  Bytes container = make_container(lip_bytes(3), riff_bytes(20));
  Bytes source = make_container(lip_bytes(4), riff_bytes(21, 1));
  const Case cases[] = {
      {"replacement",
       {"-i", "link.fuz", "new.xwm"},
       {{"link.fuz", "box\\voice.fuz"}},
       {{"box\\voice.fuz", make_container(lip_bytes(3), riff_bytes(30, 2))}}},
      {"rebuild",
       {"-i", "link.fuz", "new.xwm", "/l"},
       {{"link.fuz", "box\\voice.fuz"}},
       {{"box\\voice.fuz", make_container(lip_bytes(5), riff_bytes(30, 2))}}},
      {"extraction",
       {"-e", "source.fuz", "/l"},
       {{"source.xwm", "box\\kept.xwm"}, {"source.lip", "box\\kept.lip"}},
       {{"box\\kept.xwm", riff_bytes(21, 1)}, {"box\\kept.lip", lip_bytes(4)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    put(dir / "box" / "voice.fuz", container);
    put(dir / "box" / "kept.xwm", bytes_of("earlier audio"));
    put(dir / "box" / "kept.lip", bytes_of("earlier lip"));
    put(dir / "new.xwm", riff_bytes(30, 2));
    put(dir / "link.lip", lip_bytes(5));
    put(dir / "source.fuz", source);
    Links links;
    std::string why_not;
    for (const auto& [name, target] : c.links)
      if (links.make(dir / name, target, &why_not) == LinkKind::kNone)
        GTEST_SKIP() << why_not;
    RunResult result = run_tool(dir.path(), c.args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_log(dir.path()), "");
    for (const auto& [name, bytes] : c.written)
      EXPECT_EQ(read_file(dir.path() / native_name(name)), bytes) << name;
    for (const auto& [name, target] : c.links)
      EXPECT_TRUE(same_file(dir / name, dir.path() / native_name(target)))
          << name << " no longer leads to " << target;
    EXPECT_FALSE(holds_temporary_file(dir.path()));
    EXPECT_FALSE(holds_temporary_file(dir / "box"));
    EXPECT_EQ(list_dir(dir / "box"),
              (Names{"kept.lip", "kept.xwm", "voice.fuz"}));
  }
}

// A link that leads to another file's short name reaches that other file as
// the short name itself would: the output is refused as such a name, and
// the file stays as it was. Only a Windows link can lead to a short name:
// the host's links under Wine know only the host's names.
TEST(WindowsLinks, ALinkToAnotherFilesShortNameIsRefusedAsThatName) {
  TempDir dir;
  const std::string kLong = "long container name one.xwm";
  put(dir / "box" / kLong, bytes_of("earlier audio"));
  put(dir / "source.fuz", make_container(lip_bytes(4), riff_bytes(21, 1)));
  std::string alias = short_name_of(dir / "box" / kLong);
  if (alias.empty()) GTEST_SKIP() << "this volume gives files no short names";
  Links links;
  std::string why_not;
  if (links.make(dir / "source.xwm", "box\\" + alias, &why_not, true) ==
      LinkKind::kNone)
    GTEST_SKIP() << why_not;
  RunResult result = run_tool(dir.path(), {"-e", "source.fuz"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_log(dir.path()),
            system_entry("unable to open file for writing", "source.xwm",
                         "it is another file's short (8.3) name, which the "
                         "tool does not write through"));
  EXPECT_EQ(read_file(dir / "box" / kLong), bytes_of("earlier audio"));
}

}  // namespace

#endif  // _WIN32
