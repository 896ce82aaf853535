// The two commands' work on FUZ containers. Each answers what failed, or
// nothing when done; none writes an entry itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "container/fuz_layout.h"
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
};

enum class Operation { kExtract, kReplaceAudio, kRebuild };

// What a container's work left besides its answer.
struct Effects {
  std::vector<FileId> written;  // the files it wrote
  // A failure that did not end the work (a lip file that cannot be read):
  // for standard error.
  Outcome notice;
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

Outcome carry_out(Operation operation, const ContainerFiles& files,
                  Effects* effects);
