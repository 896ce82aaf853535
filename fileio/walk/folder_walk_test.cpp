#include "fileio/walk/folder_walk.h"

#include <gtest/gtest.h>

#include "fileio/base/words.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <string>
#include <vector>

#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

// The relative paths of a tree's walk, a link marked by a trailing "@".
std::vector<std::string> walk(const fs::path& root, const char* suffix) {
  Folder folder;
  EXPECT_FALSE(open_root_folder(root.string(), &folder));
  TreeListing listing;
  list_tree(folder, suffix, &listing);
  std::vector<std::string> names;
  for (const FoundFile& f : listing.found) {
    EXPECT_NE(f.kind, FoundFile::kUnreadableFolder) << f.relative;
    names.push_back(f.relative + (f.kind == FoundFile::kLink ? "@" : ""));
  }
  return names;
}

// Sorted by the whole relative path, not folder by folder: "a-b/…" comes
// before "a/…" because '-' sorts before '/'. A name must end in the dot and
// the three letters: "notes_fuz" is no container.
TEST(FolderWalk, FindsMatchingFilesAtAnyDepthInByteOrder) {
  TempDir dir;
  const char* files[] = {"a/x.fuz", "a-b/x.fuz", "a/b/c/deep.FuZ",
                         "top.fuz", "top.xwm",   "fuz",
                         "a/.fuz",  "B.FUZ",     "notes_fuz"};
  for (const char* name : files) {
    fs::create_directories((dir / name).parent_path());
    write_file(dir / name, {});
  }
  fs::create_directories(dir / "folder.fuz");
  EXPECT_EQ(walk(dir.path(), ".fuz"),
            (std::vector<std::string>{"B.FUZ", "a-b/x.fuz", "a/.fuz",
                                      "a/b/c/deep.FuZ", "a/x.fuz", "top.fuz"}));
}

// Links are never entered nor taken for files: each one with a matching
// name, or that leads to a folder, is listed as a link to be left alone.
TEST(FolderWalk, LinksAreListedAsLinksAndNeverEntered) {
  SKIP_WITHOUT_LINKS_AND_MODES();
  TempDir dir;
  fs::create_directories(dir / "real");
  write_file(dir / "real" / "x.fuz", {});
  fs::create_directory_symlink("real", dir / "loop.fuz");
  fs::create_directory_symlink(".", dir / "real" / "self");
  fs::create_symlink("real/x.fuz", dir / "file-link.fuz");
  fs::create_symlink("nowhere", dir / "dangling.fuz");
  EXPECT_EQ(
      walk(dir.path(), ".fuz"),
      (std::vector<std::string>{"dangling.fuz@", "file-link.fuz@", "loop.fuz@",
                                "real/self@", "real/x.fuz"}));
}

TEST(FolderWalk, JoinsUnderTheRootWithOneSeparator) {
#ifdef _WIN32
  EXPECT_EQ(join_under("t", "a/b.fuz"), "t\\a\\b.fuz");
  EXPECT_EQ(join_under("t\\", "b.fuz"), "t\\b.fuz");
  EXPECT_EQ(join_under("t/", "b.fuz"), "t/b.fuz");
#else
  EXPECT_EQ(join_under("t", "a/b.fuz"), "t/a/b.fuz");
  EXPECT_EQ(join_under("t/", "b.fuz"), "t/b.fuz");
  EXPECT_EQ(join_under("/", "b.fuz"), "/b.fuz");
#endif
}

#ifndef _WIN32
// A name the user gave is reached through the folder its path names, the
// root and the working folder included, whatever separators the path has.
TEST(GivenFolders, ReachEachNameThroughTheFolderItsPathNames) {
  TempDir dir;
  fs::create_directories(dir / "a");
  write_file(dir / "a" / "x.fuz", {});
  auto id_of = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return FileId{static_cast<std::uint64_t>(st.st_dev),
                  static_cast<std::uint64_t>(st.st_ino)};
  };
  const std::string a = (dir / "a").string();
  struct Case {
    std::string given;
    fs::path names;
  } cases[] = {
      {"/.", "/"},
      {"//.", "/"},
      {a + "/x.fuz", dir / "a" / "x.fuz"},
      {a + "//x.fuz", dir / "a" / "x.fuz"},
      {a + "/./x.fuz", dir / "a" / "x.fuz"},
      {a + "/", dir / "a"},
      {".", "."},
  };
  GivenFolders folders;
  for (const Case& c : cases) {
    FileId id;
    ASSERT_TRUE(identity_of(folders.file_in_held_folder(c.given), &id))
        << c.given;
    EXPECT_TRUE(id == id_of(c.names)) << c.given;
  }
}
#endif

#ifdef _WIN32

// Windows opens names by path, not relative to a folder: what keeps a run in
// its tree is that a folder it holds, and every folder above it, cannot be
// renamed away (and a link put in its place) until the run lets go of it.
TEST(FolderWalk, AHeldFolderAndTheFoldersAboveItCannotBeMovedAway) {
  TempDir dir;
  fs::create_directories(dir / "tree" / "outer" / "inner");
  write_file(dir / "tree" / "outer" / "inner" / "a.fuz", {});
  const fs::path moves[] = {dir / "tree" / "outer" / "inner",
                            dir / "tree" / "outer", dir / "tree"};
  {
    Folder root;
    ASSERT_FALSE(open_root_folder((dir / "tree").string(), &root));
    FolderChain chain(root);
    std::string failed_at;
    Cause cause;
    ASSERT_NE(chain.open_down_to("outer/inner/a.fuz", &failed_at, &cause),
              nullptr)
        << failed_at << ": " << cause_text(cause);
    for (const fs::path& from : moves) {
      fs::path to = from.parent_path() / "moved";
      EXPECT_FALSE(MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), 0))
          << from << " was moved while the run held it";
    }
  }
  // Let go of, they move as any folder does.
  for (const fs::path& from : moves) {
    fs::path to = from.parent_path() / "moved";
    EXPECT_TRUE(MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), 0))
        << from << ": " << GetLastError();
    MoveFileExW(to.wstring().c_str(), from.wstring().c_str(), 0);
  }
}
#endif

}  // namespace
