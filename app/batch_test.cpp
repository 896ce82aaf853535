#include "app/batch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fileio/base/termination.h"
#include "fileio/base/words.h"
#include "fileio/walk/folder_walk.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

// A container's work as an insertion leaves it: the new container, of
// `size` bytes, written beside the old one.
ContainerWork replacement_of(GivenFolders* folders, const fs::path& path,
                             std::size_t size) {
  ContainerWork work;
  work.replacement = std::make_unique<PendingReplacement>();
  MaybeFailure failed =
      work.replacement->open(folders->file_in_held_folder(path.string()),
                             OutputGuard{}, What::kCreate);
  EXPECT_FALSE(failed) << entry_text(*failed);
  Bytes data = riff_bytes(size);
  int error = 0;
  EXPECT_TRUE(work.replacement->write(data.data(), data.size(), &error));
  return work;
}

// A batch is full at its count of replacements or past its bytes, whichever
// comes first, counting only containers with a replacement; once finished
// it counts from nothing again, and answers every container in the order
// it came, each replacement in place.
TEST(Batch, IsFullAtItsBoundsAndStartsAgainOnceFinished) {
  struct Step {
    const char* name;  // the container
    std::size_t size;  // of its new contents; 0: a failed container
    bool full;         // the batch once it holds it
  };
  struct Case {
    const char* name;
    std::vector<Step> before;  // held, then the batch is finished
    std::vector<Step> after;
  } cases[] = {
      {"three replacements",
       {{"a", 10, false}, {"b", 0, false}, {"c", 10, false}, {"d", 10, true}},
       {}},
      {"past the bytes", {{"a", 60, false}, {"b", 60, true}}, {}},
      {"counted again once finished",
       {{"a", 60, false}, {"b", 60, true}},
       {{"c", 10, false}, {"d", 10, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    GivenFolders folders;
    Batch batch(3, 100);
    FileIdSet written;
    std::vector<std::string> order;
    for (const std::vector<Step>* steps : {&c.before, &c.after}) {
      for (const Step& step : *steps) {
        fs::path path = dir / (std::string(step.name) + ".fuz");
        ContainerWork work;
        if (step.size != 0)
          work = replacement_of(&folders, path, step.size);
        else
          work.failed = failure(What::kNotFuze, step.name);
        batch.hold(folders.file_in_held_folder(path.string()), std::move(work));
        EXPECT_EQ(batch.is_full(), step.full) << step.name;
      }
      std::vector<HeldAnswer> answers = batch.commit(&written);
      // As a folder run does once the batch is written down: the moves held
      // termination signals, which later tests of this process must get.
      release_termination_signals();
      EXPECT_TRUE(batch.is_empty());
      EXPECT_FALSE(batch.is_full());
      ASSERT_EQ(answers.size(), steps->size());
      for (std::size_t i = 0; i < answers.size(); ++i) {
        const Step& step = (*steps)[i];
        EXPECT_EQ(answers[i].fuz.shown,
                  (dir / (std::string(step.name) + ".fuz")).string());
        EXPECT_EQ(static_cast<bool>(answers[i].work.failed), step.size == 0);
        if (step.size != 0) {
          EXPECT_EQ(read_file(dir / (std::string(step.name) + ".fuz")),
                    riff_bytes(step.size));
        }
      }
    }
  }
}

}  // namespace
