// Windows' symbolic links and junctions, read the way the error log must
// read them before it goes through one.
#pragma once

#ifdef _WIN32
#include <string>
#include <vector>

// Where a symbolic link or a junction leads, from the reparse data that
// FSCTL_GET_REPARSE_POINT hands back: the path as the link keeps it (in the
// long form where it is absolute), and whether it is relative to the link's
// folder. False for any other reparse point, and for data shorter than what
// it says it holds.
bool link_target_from(const std::vector<unsigned char>& data,
                      std::wstring* target, bool* relative);

// Whether the file or link open at `handle` (with READ_CONTROL) belongs to
// the user running the tool (its owner is that user, or the owner that the
// user's token gives what it makes: Administrators, for an elevated
// administrator) or to the system itself (LocalSystem or Administrators,
// whose links no other user can plant). False where the system cannot
// tell.
bool owned_by_user_or_system(void* handle);
#endif
