// Names travel through the tool as UTF-8 text. Linux names may hold bytes
// that are not UTF-8, and Windows names may hold unpaired UTF-16 surrogates;
// both must survive the trip unchanged, so that such a file can be opened.
#pragma once

#include <cstddef>
#include <string>

// The length in bytes of the character that starts at text[pos]: a whole
// UTF-8 sequence, or 1 for a byte that starts none. On Windows a surrogate
// coded on its own in three bytes (WTF-8) is one character too.
std::size_t character_length(const std::string& text, std::size_t pos);
std::size_t count_characters(const std::string& text);

// Control characters (below 0x20, and 0x7F) written as \n, \r, \t or \xHH,
// so that a logged name can never add or break a line. Everything else,
// backslashes included, stays as it is.
std::string printable(const std::string& text);

#ifdef _WIN32
// WTF-8 both ways: unpaired surrogates are coded like any other code point.
// A byte that starts no sequence becomes U+FFFD; it cannot come from a
// wide argument.
std::wstring wide_from_utf8(const std::string& text);
std::string utf8_from_wide(const std::wstring& text);
#endif
