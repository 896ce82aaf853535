// Finding the files of a tree of folders, for the commands that take a
// folder where a file is expected.
#pragma once

#include <string>
#include <vector>

// One file found, or one folder that could not be read.
struct FoundFile {
  // Relative to the tree's root, its names joined by '/' on every platform.
  std::string relative;
  // Non-zero for a folder that could not be listed: the system's error
  // number.
  int folder_error = 0;
};

// True when the path names a folder (a link to one counts).
bool is_folder(const std::string& path);

// Every file under `root`, in every sub-folder, whose name ends in `suffix`
// in any letter case, and every folder that could not be listed. A link to
// a folder is neither entered nor listed, so the walk never leaves the tree
// nor loops; any other link is listed as the file it stands for. Sorted by
// the bytes of the relative path, so that two walks of one tree agree.
std::vector<FoundFile> find_files(const std::string& root, const char* suffix);

// The path of `relative` under `root`, with the platform's separator.
std::string join_under(const std::string& root, const std::string& relative);

// Whether `name` ends in the four-character `suffix`, ASCII letters in any
// case.
bool has_suffix_any_case(const std::string& name, const char* suffix);

// Each platform's half: lists the folder `relative` under `root` (the root
// itself when empty), adding its sub-folders to `folders` and its matching
// files, or the folder when it cannot be listed, to `found`.
void list_folder(const std::string& root, const std::string& relative,
                 const char* suffix, std::vector<std::string>* folders,
                 std::vector<FoundFile>* found);
