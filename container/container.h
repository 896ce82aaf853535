// The two commands' work on FUZ containers. Each answers what failed, or
// nothing when done; none writes an entry itself.
#pragma once

#include <memory>
#include <vector>

#include "container/fuz_layout.h"
#include "fileio/access/file_io.h"
#include "fileio/base/failure.h"
#include "fileio/replace/pending_replacement.h"

// The files one container's command works on, and what its outputs and its
// replacement must never be (the guard's own input is set by the command).
struct ContainerFiles {
  FileRef fuz;  // the container
  FileRef xwm;
  FileRef lip;  // used only with lip processing on
  bool with_lip = false;
  // A test of the command: every check it makes, and nothing written. An
  // extraction's test also checks the audio block as a RIFF file.
  bool test_only = false;
  OutputGuard guard;
};

enum class Operation { kExtract, kReplaceAudio, kRebuild };

// What one container's command did.
struct ContainerWork {
  MaybeFailure failed;
  // A failure that did not end the work (a lip file that could not be
  // read): for standard error.
  MaybeFailure notice;
  std::vector<FileId> written;  // the outputs it wrote
  // An insertion's new container, written beside the old one with its
  // write-back begun: the run flushes it and moves it into place.
  std::unique_ptr<PendingReplacement> replacement;
};

// Writes the xwm block to the xwm file and, with lip processing on and a lip
// block present, the lip block to the lip file. Never writes over the
// container: every output is looked at before the first is written.
ContainerWork extract_container(const ContainerFiles& files);

// Keeps the container's header and lip block and writes them with the xwm
// file into the container's replacement.
ContainerWork replace_audio(const ContainerFiles& files);

// Builds the container's replacement from the lip file (when it can be
// read) and the xwm file.
ContainerWork rebuild_container(const ContainerFiles& files);

// The command's work on one container.
ContainerWork work_on_container(Operation operation,
                                const ContainerFiles& files);
