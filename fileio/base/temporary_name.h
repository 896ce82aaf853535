// The names of a replacement's temporary files, which every run of the
// tool knows as another run's when it meets one.
#pragma once

#include <cstddef>
#include <string>

// A fresh name for a temporary file: short and fixed in length, so that it
// fits the name length limits whatever the replaced file's own name.
std::string temporary_file_name();
// How much longer a temporary file's path is than the replaced file's at
// most: its name is that much longer than the shortest name.
constexpr std::size_t kTemporaryNameLength = 28;
// Whether a name is one temporary_file_name() gives.
bool is_temporary_file_name(const std::string& name);
