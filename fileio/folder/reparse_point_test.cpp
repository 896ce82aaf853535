// Windows only: the reading of a link's reparse data, the following of a
// chain of links, and who owns a file.
#ifdef _WIN32

#include "fileio/folder/reparse_point.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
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

// Where a link leads: an absolute target as it is; a relative one from the
// link's own folder, whatever form the link's path has; a rooted one at the
// root of the link's drive.
TEST(ReparsePoint, ALinksDestinationIsTakenFromItsFolder) {
  const struct {
    const wchar_t* link;
    const wchar_t* target;
    bool relative;
    const wchar_t* destination;
  } cases[] = {
      {L"C:\\d\\link.fuz", L"\\\\?\\E:\\box\\x.fuz", false,
       L"\\\\?\\E:\\box\\x.fuz"},
      {L"C:\\d\\link.fuz", L"box\\x.fuz", true, L"C:\\d\\box\\x.fuz"},
      {L"C:\\d\\e\\link.fuz", L"..\\box\\.\\x.fuz", true, L"C:\\d\\box\\x.fuz"},
      {L"\\\\?\\C:\\d\\link.fuz", L"..\\x.fuz", true, L"C:\\x.fuz"},
      {L"\\\\?\\UNC\\srv\\share\\d\\link.fuz", L"..\\x.fuz", true,
       L"\\\\srv\\share\\x.fuz"},
      {L"C:\\d\\e\\link.fuz", L"\\box\\x.fuz", true, L"C:\\box\\x.fuz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        testing::PrintToString(std::wstring(c.link) + L" -> " + c.target));
    EXPECT_EQ(link_destination(c.link, c.target, c.relative),
              std::wstring(c.destination));
  }
}

// Links laid out by name, as a reader of the names sees them.
class Links {
 public:
  void add(const std::wstring& path, std::vector<unsigned char> data) {
    links_[path] = std::move(data);
  }
  LinkReader reader() {
    return [this](const std::wstring& path, std::vector<unsigned char>* data,
                  Cause*) {
      read_.push_back(path);
      auto found = links_.find(path);
      if (found == links_.end()) return false;
      *data = found->second;
      return true;
    };
  }
  const std::vector<std::wstring>& read() const { return read_; }

 private:
  std::map<std::wstring, std::vector<unsigned char>> links_;
  std::vector<std::wstring> read_;
};

std::vector<unsigned char> relative_link(const std::wstring& target) {
  return reparse_data(IO_REPARSE_TAG_SYMLINK, target, SYMLINK_FLAG_RELATIVE);
}

// A chain of links is followed one link at a time to the name the last one
// leads to, whether a file is there or not (a rebuild makes one); a name
// that is no link ends it, and so does a reparse point that names no path,
// which the system then serves itself. A loop, or more links than the
// system follows in one path (63), is ELOOP.
TEST(ReparsePoint, AChainOfLinksIsFollowedToItsLastName) {
  const std::wstring kStart = L"C:\\d\\link.fuz";
  const struct {
    const char* name;
    std::vector<std::pair<std::wstring, std::vector<unsigned char>>> links;
    Cause cause;
    std::wstring final;
  } cases[] = {
      {"no link", {}, Cause(), kStart},
      {"to a file in another folder",
       {{kStart, relative_link(L"box\\voice.fuz")}},
       Cause(),
       L"C:\\d\\box\\voice.fuz"},
      {"through an absolute link and a relative one",
       {{kStart,
         reparse_data(IO_REPARSE_TAG_SYMLINK, L"\\??\\C:\\e\\b.fuz", 0)},
        {L"\\\\?\\C:\\e\\b.fuz", relative_link(L"..\\c.fuz")}},
       Cause(),
       L"C:\\c.fuz"},
      {"to a name where nothing is",
       {{kStart, relative_link(L"gone.fuz")}},
       Cause(),
       L"C:\\d\\gone.fuz"},
      {"through a deduplicated file",
       {{kStart, relative_link(L"dedup.fuz")},
        {L"C:\\d\\dedup.fuz",
         reparse_data(IO_REPARSE_TAG_DEDUP, L"\\??\\C:\\x", 0)}},
       Cause(),
       L"C:\\d\\dedup.fuz"},
      {"a loop",
       {{kStart, relative_link(L"other.fuz")},
        {L"C:\\d\\other.fuz", relative_link(L"link.fuz")}},
       Cause(ELOOP),
       L"unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Links links;
    for (const auto& [path, data] : c.links) links.add(path, data);
    std::wstring final = L"unchanged";
    EXPECT_EQ(follow_link_chain(kStart, links.reader(), &final), c.cause);
    EXPECT_EQ(final, c.final);
  }
  // 63 links are followed, the 64th is one too many.
  for (int count : {63, 64}) {
    SCOPED_TRACE(count);
    Links links;
    for (int i = 0; i < count; ++i)
      links.add(L"C:\\d\\l" + std::to_wstring(i),
                relative_link(L"l" + std::to_wstring(i + 1)));
    std::wstring final;
    Cause cause = follow_link_chain(L"C:\\d\\l0", links.reader(), &final);
    if (count == 63) {
      EXPECT_EQ(cause, Cause());
      EXPECT_EQ(final, L"C:\\d\\l63");
    } else {
      EXPECT_EQ(cause, Cause(ELOOP));
    }
  }
}

}  // namespace

#endif  // _WIN32
