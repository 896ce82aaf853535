#include "fileio/base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Printable, EscapesControlCharactersOnly) {
  struct Case {
    std::string text;
    std::string logged;
  } cases[] = {
      {"plain name.fuz", "plain name.fuz"},
      {"back\\slash \xD0\xB3", "back\\slash \xD0\xB3"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("\x00\x1b\x1f\x7f", 4), "\\x00\\x1b\\x1f\\x7f"},
      {"\xFF\xC3", "\xFF\xC3"},  // bytes that are no UTF-8 stay as they are
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.text), c.logged);
}

TEST(CountCharacters, CountsWholeCharactersAndStrayBytesOneEach) {
  struct Case {
    std::string text;
    std::size_t count;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xD1\x91\xD0\xB6", 2},              // ёж
      {"\xE2\x82\xAC\xF0\x9F\x8E\xA4", 2},  // a euro sign and an emoji
      {"\xE2\x82", 2},                      // a cut sequence
      {"\xC0\xAF", 2},                      // an overlong form
      {"\xE0\x80\xAF", 3},                  // an overlong three-byte form
      {"\xF0\x80\x80\xAF", 4},              // an overlong four-byte form
      {"\xF5\x80\x80\x80", 4},              // past Unicode
#ifdef _WIN32
      {"\xED\xA0\x80", 1},  // an unpaired surrogate, as Windows names hold
#else
      {"\xED\xA0\x80", 3},  // no UTF-8 in a Linux name
#endif
  };
  for (const Case& c : cases)
    EXPECT_EQ(count_characters(c.text), c.count)
        << testing::PrintToString(c.text);
}

#ifdef _WIN32
TEST(WideText, UnpairedSurrogatesTravelBothWays) {
  const std::wstring names[] = {
      L"plain", L"\x0433\x043E\x043B\x043E\x0441", std::wstring(L"a\xD800z"),
      std::wstring(L"\xDC00\xD800"), std::wstring(L"\xD83C\xDFA4")};
  for (const std::wstring& name : names)
    EXPECT_EQ(wide_from_utf8(utf8_from_wide(name)), name);
  EXPECT_EQ(utf8_from_wide(L"\xD83C\xDFA4"), "\xF0\x9F\x8E\xA4");
}
#endif

}  // namespace
