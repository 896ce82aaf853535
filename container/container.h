// The two commands' work on FUZ containers. Each answers what failed, or
// nothing when done; none writes an entry itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "container/fuz_layout.h"
#include "fileio/atomic_file.h"
#include "fileio/failure.h"
#include "fileio/file_io.h"

// The files one command works on, and what its outputs must never be.
struct ContainerFiles {
  FileRef fuz;  // the container
  FileRef xwm;
  FileRef lip;  // used only with lip processing on
  bool with_lip = false;
  const FileId* log = nullptr;
  const FileIdSet* written = nullptr;
  // A folder run finishes many replacements together: the new container is
  // left written, its flush begun, for move_pending() to finish.
  bool deferred = false;
};

enum class Operation { kExtract, kReplaceAudio, kRebuild };

// What a container's work left besides its answer.
struct Effects {
  std::vector<FileId> written;  // the files it wrote
  // A failure that did not end the work (a lip file that cannot be read):
  // for standard error.
  Outcome notice;
  // With `deferred`: the new container, written but not yet in place, and
  // its size.
  std::unique_ptr<AtomicFile> pending;
  std::int64_t pending_size = 0;
};

// Writes the xwm block to the xwm file and, with lip processing on and a lip
// block present, the lip block to the lip file. Never writes over the
// container.
Outcome extract_container(const ContainerFiles& files, Effects* effects);

// Keeps the container's header and lip block and replaces the rest with the
// xwm file. The container is replaced only once the new one is complete.
Outcome replace_audio(const ContainerFiles& files, Effects* effects);

// Builds a new container from the lip file (when it can be read) and the xwm
// file, again replacing the container only once the new one is complete.
Outcome rebuild_container(const ContainerFiles& files, Effects* effects);

// Finishes a replacement left pending once its flush is done (flush_error
// 0) or failed: moves it into place, leaving its folder to be flushed by
// the caller, or removes it; answers the container's failure. `written`
// holds every container the run has moved into place so far.
Outcome move_pending(AtomicFile& out, const FileRef& fuz, int flush_error,
                     const FileIdSet* written, Effects* effects);
// The failure of a replacement moved into place whose folder could not be
// flushed: the new container is there, not yet sure to survive a power cut.
Outcome folder_not_flushed(const FileRef& fuz, int error);

Outcome carry_out(Operation operation, const ContainerFiles& files,
                  Effects* effects);
