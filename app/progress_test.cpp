/*
 * Checks summary_line's exact text against tables of cases, trailing newline included. The tally
 * helper fills a Tally's counts and leaves tested false; the second test sets tested on each case
 * before calling. The cases cover singular and plural wording, the temporary-file clause, and the
 * pointer to errors.log or standard error, which appears only when failed or folders_not_read is
 * nonzero.
 */
#include "app/progress.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// temporary_files defaults to 0, so most cases get no temporary-file clause.
Tally tally(std::size_t done, std::size_t failed, std::size_t unread,
            std::size_t links, std::size_t temporary_files = 0) {
  Tally made;
  made.temporary_files = temporary_files;
  made.done = done;
  made.failed = failed;
  made.folders_not_read = unread;
  made.links_left_alone = links;
  return made;
}

// Each count reads as English: one thing in the singular, none and many in
// the plural.
TEST(SummaryLine, CountsEachThingInItsOwnNumber) {
  // Links and temporary files alone add no "(see ...)" pointer, as the cases with only links left
  // alone show.
  struct Case {
    Tally tally;
    bool on_standard_error;
    std::string line;
  } cases[] = {
      {tally(0, 0, 0, 0), false, "0 containers done, 0 failed\n"},
      {tally(1, 0, 0, 0), false, "1 container done, 0 failed\n"},
      {tally(2, 0, 0, 0), false, "2 containers done, 0 failed\n"},
      {tally(0, 1, 0, 0), false,
       "0 containers done, 1 failed (see errors.log)\n"},
      {tally(3, 0, 1, 0), false,
       "3 containers done, 0 failed, 1 folder not read (see errors.log)\n"},
      {tally(3, 0, 2, 0), true,
       "3 containers done, 0 failed, 2 folders not read (see standard "
       "error)\n"},
      {tally(1, 0, 0, 1), false,
       "1 container done, 0 failed, 1 link left alone\n"},
      {tally(0, 0, 0, 12), false,
       "0 containers done, 0 failed, 12 links left alone\n"},
      {tally(1998, 2, 1, 3), false,
       "1998 containers done, 2 failed, 1 folder not read, 3 links left alone "
       "(see errors.log)\n"},
      {tally(1, 1, 1, 1), true,
       "1 container done, 1 failed, 1 folder not read, 1 link left alone "
       "(see standard error)\n"},
      {tally(1, 0, 0, 0, 1), false,
       "1 container done, 0 failed, 1 temporary file of another run left "
       "alone\n"},
      {tally(2, 1, 0, 1, 3), false,
       "2 containers done, 1 failed, 1 link left alone, 3 temporary files of "
       "other runs left alone (see errors.log)\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(summary_line(c.tally, c.on_standard_error), c.line);
}

// A test counts every container it tested, the damaged among them.
TEST(SummaryLine, ATestCountsWhatItTestedAndWhatIsDamaged) {
  struct Case {
    Tally tally;
    std::string line;
  } cases[] = {
      {tally(1, 0, 0, 0), "1 container tested, 0 damaged\n"},
      {tally(2974, 26, 0, 0),
       "3000 containers tested, 26 damaged (see errors.log)\n"},
      {tally(0, 1, 1, 2),
       "1 container tested, 1 damaged, 1 folder not read, 2 links left alone "
       "(see errors.log)\n"},
  };
  // The loop takes each case by non-const reference so that tested can be set in place. With
  // tested set, the first count is done plus failed: 2974 + 26 gives "3000 containers tested".
  for (Case& c : cases) {
    c.tally.tested = true;
    EXPECT_EQ(summary_line(c.tally, false), c.line);
  }
}

}  // namespace
