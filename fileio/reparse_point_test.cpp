// Windows only: the reading of a link's reparse data, and who owns a file.
#ifdef _WIN32

#include "fileio/reparse_point.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

void put16(std::vector<unsigned char>* data, std::size_t at, std::size_t v) {
  (*data)[at] = static_cast<unsigned char>(v & 0xFF);
  (*data)[at + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}

// Reparse data as the system hands it back: the substitute name, then the
// print name, after the symbolic link's flags where it is one.
std::vector<unsigned char> reparse_data(std::uint32_t tag,
                                        const std::wstring& substitute,
                                        std::uint32_t flags) {
  bool link = tag == IO_REPARSE_TAG_SYMLINK;
  std::wstring print = L"shown";
  std::size_t names = link ? 20 : 16;
  std::size_t bytes = (substitute.size() + print.size()) * 2;
  std::vector<unsigned char> data(names + bytes);
  for (int i = 0; i < 4; ++i)
    data[i] = static_cast<unsigned char>((tag >> (8 * i)) & 0xFF);
  put16(&data, 4, data.size() - 8);
  put16(&data, 8, 0);
  put16(&data, 10, substitute.size() * 2);
  put16(&data, 12, substitute.size() * 2);
  put16(&data, 14, print.size() * 2);
  if (link)
    for (int i = 0; i < 4; ++i)
      data[16 + i] = static_cast<unsigned char>((flags >> (8 * i)) & 0xFF);
  std::memcpy(&data[names], substitute.data(), substitute.size() * 2);
  std::memcpy(&data[names + substitute.size() * 2], print.data(),
              print.size() * 2);
  return data;
}

// Each kind of link gives the path the file calls take, and whether it is
// relative to the link's folder; anything else is no link to follow.
TEST(ReparsePoint, ALinksTargetIsReadFromItsData) {
  const struct {
    const char* name;
    std::vector<unsigned char> data;
    bool read;
    std::wstring target;
    bool relative;
  } cases[] = {
      {"absolute link",
       reparse_data(IO_REPARSE_TAG_SYMLINK, L"\\??\\C:\\logs\\x.log", 0), true,
       L"\\\\?\\C:\\logs\\x.log", false},
      {"relative link",
       reparse_data(IO_REPARSE_TAG_SYMLINK, L"..\\x.log",
                    SYMLINK_FLAG_RELATIVE),
       true, L"..\\x.log", true},
      {"network link",
       reparse_data(IO_REPARSE_TAG_SYMLINK, L"\\??\\UNC\\srv\\share\\x.log", 0),
       true, L"\\\\?\\UNC\\srv\\share\\x.log", false},
      {"junction", reparse_data(IO_REPARSE_TAG_MOUNT_POINT, L"\\??\\D:\\t", 0),
       true, L"\\\\?\\D:\\t", false},
      {"deduplicated file",
       reparse_data(IO_REPARSE_TAG_DEDUP, L"\\??\\C:\\x", 0), false, L"",
       false},
      {"names past the end",
       [] {
         auto data = reparse_data(IO_REPARSE_TAG_SYMLINK, L"\\??\\C:\\x", 0);
         data.resize(24);
         return data;
       }(),
       false, L"", false},
      {"no header", std::vector<unsigned char>(12), false, L"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring target = L"unchanged";
    bool relative = !c.relative;
    EXPECT_EQ(link_target_from(c.data, &target, &relative), c.read);
    if (c.read) {
      EXPECT_EQ(target, c.target);
      EXPECT_EQ(relative, c.relative);
    } else {
      EXPECT_EQ(target, L"unchanged");
    }
  }
}

}  // namespace

#endif  // _WIN32
