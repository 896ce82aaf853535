// The two commands' work on FUZ containers. Each answers true when done, or
// false after writing one message to the error log, with every stream of the
// run closed.
#pragma once

#include "app/app.h"
#include "container/fuz_layout.h"

// Writes the xwm block to xwm_path and, with lip processing on and a lip
// block present, the lip block to lip_path. Never writes over the container.
bool extract_container(const RunSettings& settings, ReportStream& error_log);

// Keeps the container's header and lip block and replaces the rest with the
// xwm file. The container is replaced only once the new one is complete.
bool replace_audio(const RunSettings& settings, ReportStream& error_log);

// Builds a new container from the lip file (when it can be read) and the xwm
// file, again replacing the container only once the new one is complete.
bool rebuild_container(const RunSettings& settings, ReportStream& error_log);
