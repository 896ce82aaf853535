// What a folder run shows on standard output: its progress on a terminal,
// and one summary line at its end.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// What became of a tree's containers, folders and links.
struct Tally {
  std::size_t done = 0;
  std::size_t failed = 0;
  std::size_t folders_not_read = 0;
  std::size_t links_left_alone = 0;
  // Replacements' temporary files found in the tree, left as they are.
  std::size_t temporary_files = 0;
  bool tested = false;  // a test: its containers tested, and found damaged
};

// "N containers done, M failed" (a test's "N containers tested, M
// damaged"), the folders not read, the links left alone and the temporary
// files of other runs where there are any, and where the entries are when
// any was written.
std::string summary_line(const Tally& tally, bool entries_on_standard_error);

class Progress {
 public:
  explicit Progress(std::size_t total);
  void update(std::size_t handled);
  // The summary takes the progress line's place.
  void summary(const Tally& tally, bool entries_on_standard_error);

 private:
  std::size_t total_;
  bool on_terminal_;
  std::size_t shown_ = 0;  // the length of the count on the screen
  std::chrono::steady_clock::time_point next_;
};
