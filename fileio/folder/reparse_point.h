// Windows' symbolic links and junctions, read the way the error log must
// read them before it goes through one.
#pragma once

#ifdef _WIN32
#include <functional>
#include <string>
#include <vector>

#include "fileio/base/failure.h"

// Where a symbolic link or a junction leads, from the reparse data that
// FSCTL_GET_REPARSE_POINT hands back: the path as the link keeps it (in the
// long form where it is absolute), and whether it is relative to the link's
// folder. False for any other reparse point, and for data shorter than what
// it says it holds.
bool link_target_from(const std::vector<unsigned char>& data,
                      std::wstring* target, bool* relative);

// The path a link at `link` leads to, given its target as link_target_from
// read it: an absolute target as it is, a relative one taken from the
// link's folder as the system takes it (..\x is the x of the folder above, a
// target that starts with a separator lies at the root of the link's
// drive).
std::wstring link_destination(const std::wstring& link,
                              const std::wstring& target, bool relative);

// Whether the file or link open at `handle` (opened as itself) is a symbolic
// link or a junction, or another reparse point that names another file;
// other reparse points (a file kept in the cloud, deduplicated) are the file
// itself, served as it is by the system.
bool is_link(void* handle);

// The reparse data of the link open at `handle`. False with the system's
// error set where it cannot be read.
bool link_data_of(void* handle, std::vector<unsigned char>* data);

// Reads the name `path` as itself: true where a link is there, with its
// reparse data; false where the name is anything else, nothing, or cannot
// be looked at (whatever opens it next meets that), and false with
// *refusal set where the reader will not go on (a link it may not follow).
using LinkReader =
    std::function<bool(const std::wstring& path,
                       std::vector<unsigned char>* data, Cause* refusal)>;
bool read_link_at(const std::wstring& path, std::vector<unsigned char>* data,
                  Cause* refusal);

// The name that the links at `path` finally lead to, each read by `read`
// from the link itself and followed one at a time, as the system follows
// them: `path` where no link is there, and the last name of a chain that
// leads nowhere (a file may be made there). A link whose data names no
// path the tool reads is left to the system, which opens through it or
// refuses it. More links than the system follows in one path (63) is
// ELOOP; a reader's refusal ends the chain with it.
Cause follow_link_chain(const std::wstring& path, const LinkReader& read,
                        std::wstring* final);

// Whether the file or link open at `handle` (with READ_CONTROL) belongs to
// the user running the tool (its owner is that user, or the owner that the
// user's token gives what it makes: Administrators, for an elevated
// administrator) or to the system itself (LocalSystem or Administrators,
// whose links no other user can plant). False where the system cannot
// tell.
bool owned_by_user_or_system(void* handle);
#endif
