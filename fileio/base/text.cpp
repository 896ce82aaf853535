/*
 * Walks UTF-8 text a character at a time to count it, escape it for display and, on Windows,
 * convert it to and from UTF-16. decode alone judges whether a sequence is well formed.
 * character_length and count_characters step one byte over anything it refuses, and wide_from_utf8
 * turns such a byte into U+FFFD, so malformed text never stops a walk. On Windows decode accepts
 * encoded surrogates, so the three bytes utf8_from_wide writes for an unpaired half decode back to
 * that same half.
 */
#include "fileio/base/text.h"

namespace {

// Continuation bytes have the form 10xxxxxx.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes the character at text[pos], or answers false when no well-formed
// sequence starts there.
bool decode(const std::string& text, std::size_t pos, char32_t* code,
            std::size_t* length) {
  unsigned char lead = static_cast<unsigned char>(text[pos]);
  // The lead picks the length: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4.
  std::size_t need = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // A continuation byte, the start of an overlong pair, or past Unicode.
  if (need > 1 && (lead < 0xC2 || lead > 0xF4)) return false;
  // The lead's own bits: below its marker of `need` ones and a zero.
  char32_t value = need == 1 ? lead : lead & (0x7Fu >> need);
  // Checked before the loop, so no byte past the end is read.
  if (text.size() - pos < need) return false;
  for (std::size_t i = 1; i < need; ++i) {
    unsigned char byte = static_cast<unsigned char>(text[pos + i]);
    if (!is_continuation(byte)) return false;
    // Six payload bits per byte: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    value = (value << 6) | (byte & 0x3F);
  }
  // Overlong forms and values past Unicode are no characters.
  if ((need == 3 && value < 0x800) || (need == 4 && value < 0x10000) ||
      value > 0x10FFFF)
    return false;
#ifndef _WIN32
  if (value >= 0xD800 && value <= 0xDFFF) return false;
#endif
  *code = value;
  *length = need;
  return true;
}

}  // namespace

std::size_t character_length(const std::string& text, std::size_t pos) {
  char32_t code;
  std::size_t length;
  // A byte that starts no character counts as one character of its own.
  return decode(text, pos, &code, &length) ? length : 1;
}

std::size_t count_characters(const std::string& text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size();
       pos += character_length(text, pos))
    ++count;
  return count;
}

std::string printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    // Bytes from 0x20 up pass through except DEL, so multibyte UTF-8 stays intact; other control
    // bytes become escapes, such as 0x1B giving \x1b.
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      const char kDigits[] = "0123456789abcdef";
      out += "\\x";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
    }
  }
  return out;
}

#ifdef _WIN32
std::wstring wide_from_utf8(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t code;
    std::size_t length;
    if (!decode(text, pos, &code, &length)) {
      code = 0xFFFD;
      length = 1;
    }
    pos += length;
    if (code >= 0x10000) {
      code -= 0x10000;
      // Code points past U+FFFF become a surrogate pair: U+1F600 gives 0xD83D, then 0xDE00.
      out += static_cast<wchar_t>(0xD800 + (code >> 10));
      out += static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
    } else {
      out += static_cast<wchar_t>(code);
    }
  }
  return out;
}

std::string utf8_from_wide(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Read through char16_t, so each wchar_t is taken as its unsigned 16-bit value.
    char32_t code = static_cast<char16_t>(text[i]);
    // A high half joins a following low half; a half without its partner is written as a
    // three-byte sequence of its own.
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size()) {
      char32_t low = static_cast<char16_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}
#endif
