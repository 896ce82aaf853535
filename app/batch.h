// Replacements finished together: their new containers are flushed to the
// disk at once, moved into place one by one, and each folder they went into
// is flushed once. A single container is a batch of one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "container/container.h"
#include "fileio/access/file_io.h"

// A container's work held until its batch is finished, so that its answer is
// written down in the order the containers came.
struct HeldAnswer {
  FileRef fuz;
  ContainerWork work;
};

class Batch {
 public:
  // At most `most_replacements` replacements, or (past) `most_bytes` of new
  // containers, make a full batch.
  Batch(std::size_t most_replacements, std::int64_t most_bytes)
      : most_replacements_(most_replacements), most_bytes_(most_bytes) {}

  // Holds a container's work, and its replacement if it has one, until
  // commit().
  void hold(const FileRef& fuz, ContainerWork work);
  bool is_empty() const { return held_.answers.empty(); }
  bool is_full() const;
  bool holds_replacements() const { return held_.replacements != 0; }
  // The files the held replacements replace, which another name of theirs
  // must not be replaced through before they are done.
  const FileIdSet& replacing() const { return held_.replacing; }

  // Flushes every held replacement, moves each into place (a failed flush
  // or move fails its container alone, its temporary file removed) and
  // flushes their folders; answers the held work in the order it came, the
  // batch empty again. Every file moved into place joins `written` before
  // the next move, which may meet it.
  std::vector<HeldAnswer> commit(FileIdSet* written);

 private:
  // All a batch holds, emptied at once when it is committed.
  struct Held {
    std::vector<HeldAnswer> answers;
    std::size_t replacements = 0;
    std::int64_t bytes = 0;
    FileIdSet replacing;
  };

  std::size_t most_replacements_;
  std::int64_t most_bytes_;
  Held held_;
};
