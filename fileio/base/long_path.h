// Windows takes a path longer than its plain limit only in the long form
// (\\?\ before the full path).
#pragma once

#ifdef _WIN32
#include <cstddef>
#include <string>

// The longest path every file call takes in its plain form.
constexpr std::size_t kMaxPlainPath = 247;

// The full path as the system makes it, so that a relative, rooted or
// drive-relative name means what it means to every other program; device
// and long forms as they are.
std::wstring full_path(const std::wstring& path);
bool is_long_form(const std::wstring& path);
// The long form of a full path.
std::wstring long_form(const std::wstring& full);

// The path as given while its full form, made longer by `extra` characters,
// fits the plain limit; its long form otherwise. So a path and every name
// derived from it by at most `extra` more characters are opened the same way.
std::wstring windows_path(const std::wstring& path, std::size_t extra);

// The path the system finally gives the file open at `handle`, links
// resolved, in the long form, every name as it is in its folder: long, in
// the letter case it was made with. Empty where the system cannot tell
// (some network and virtual drives).
std::wstring final_path_of(void* handle);

// Whether the file open at `handle` has a name of its own that is not the
// last name of `path` in any letter case: `path` reached it by its short
// (8.3) name. False where the system cannot tell.
bool reached_by_short_name(void* handle, const std::wstring& path);

// Whether the last name of `path`, looked up in its folder, finds an entry
// whose own name is another: it is that entry's short (8.3) name. A name
// that is an entry's own, a link's included, is none; true where the folder
// cannot tell. A name that reached_by_short_name finds but this does not
// went through a link the system does not show as one (Wine shows the
// host's symbolic links to Windows programs as the files they lead to).
bool is_short_name(const std::wstring& path);
#endif
