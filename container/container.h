// The two commands' work on FUZ containers. Each answers true when done, or
// false after writing one message to the error log, which it then closes.
#pragma once

#include <string>

#include "container/fuz_layout.h"
#include "fileio/report_stream.h"

// The files one command works on.
struct ContainerFiles {
  std::string fuz_path;  // the container
  std::string xwm_path;
  std::string lip_path;  // used only with lip processing on
  bool with_lip = false;
};

// Writes the xwm block to xwm_path and, with lip processing on and a lip
// block present, the lip block to lip_path. Never writes over the container.
bool extract_container(const ContainerFiles& files, ReportStream& error_log);

// Keeps the container's header and lip block and replaces the rest with the
// xwm file. The container is replaced only once the new one is complete.
bool replace_audio(const ContainerFiles& files, ReportStream& error_log);

// Builds a new container from the lip file (when it can be read) and the xwm
// file, again replacing the container only once the new one is complete.
bool rebuild_container(const ContainerFiles& files, ReportStream& error_log);
