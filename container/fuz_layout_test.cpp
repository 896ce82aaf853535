#include "container/fuz_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

struct SignatureCase {
  std::string data;
  bool fuz;
  bool riff;
};

void PrintTo(const SignatureCase& c, std::ostream* os) {
  *os << testing::PrintToString(c.data);
}

class Signatures : public testing::TestWithParam<SignatureCase> {};

TEST_P(Signatures, LookAtTheFirstFourBytesOnly) {
  const SignatureCase& c = GetParam();
  // Copied to a buffer of exactly the data's size, so a read past it is
  // caught by the address sanitizer.
  Bytes data = bytes(c.data);
  EXPECT_EQ(has_fuz_signature(data.data(), data.size()), c.fuz);
  EXPECT_EQ(has_riff_signature(data.data(), data.size()), c.riff);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Signatures,
    testing::Values(SignatureCase{"FUZE", true, false},
                    SignatureCase{"FUZE\x02\0\0\0garbage", true, false},
                    SignatureCase{"FUZ", false, false},
                    SignatureCase{"", false, false},
                    SignatureCase{"fuze", false, false},
                    SignatureCase{"RIFF", false, true},
                    SignatureCase{"RIF", false, false},
                    SignatureCase{"RIFX....", false, false}));

Bytes container(unsigned char lip_low, unsigned char lip_high,
                unsigned char reserved_low, unsigned char reserved_high,
                std::size_t rest) {
  Bytes data = {'F',     'U',      'Z',          'E',          1, 0, 0, 0,
                lip_low, lip_high, reserved_low, reserved_high};
  data.resize(data.size() + rest, 0xAB);
  return data;
}

TEST(SplitContainer, CoversTheDataExactly) {
  Bytes data = container(0x2C, 0x01, 0, 0, 300 + 50);  // lip 300, xwm 50
  FuzSplit split;
  ASSERT_TRUE(split_container(data.data(), data.size(), &split));
  EXPECT_EQ(split.lip_offset, 12u);
  EXPECT_EQ(split.lip_size, 300u);
  EXPECT_EQ(split.xwm_offset, 312u);
  EXPECT_EQ(split.xwm_size, 50u);
}

TEST(SplitContainer, AllowsEmptyLipAndEmptyAudio) {
  Bytes no_lip = container(0, 0, 0, 0, 5);
  FuzSplit split;
  ASSERT_TRUE(split_container(no_lip.data(), no_lip.size(), &split));
  EXPECT_EQ(split.xwm_offset, 12u);
  EXPECT_EQ(split.xwm_size, 5u);
  Bytes no_audio = container(3, 0, 0, 0, 3);
  ASSERT_TRUE(split_container(no_audio.data(), no_audio.size(), &split));
  EXPECT_EQ(split.lip_size, 3u);
  EXPECT_EQ(split.xwm_size, 0u);
}

TEST(SplitContainer, ReadsTheHighHalfOfLargeLipLengths) {
  // 0x00010002 bytes of lip data, as other software records blocks of 64 KiB
  // and more; a 16-bit reading would split this at offset 14.
  Bytes data = container(0x02, 0x00, 0x01, 0x00, 0x10002 + 9);
  FuzSplit split;
  ASSERT_TRUE(split_container(data.data(), data.size(), &split));
  EXPECT_EQ(split.lip_size, 0x10002u);
  EXPECT_EQ(split.xwm_offset, 12u + 0x10002u);
  EXPECT_EQ(split.xwm_size, 9u);
}

TEST(SplitContainer, RejectsEveryCutThatLeavesTheLipBlockShort) {
  Bytes whole = container(10, 0, 0, 0, 10 + 4);
  for (std::size_t size = 0; size <= whole.size(); ++size) {
    Bytes cut(whole.begin(), whole.begin() + static_cast<long>(size));
    FuzSplit split;
    bool accepted = split_container(cut.data(), cut.size(), &split);
    EXPECT_EQ(accepted, size >= 22) << "size " << size;
    if (accepted) {
      EXPECT_EQ(split.xwm_offset + split.xwm_size, size);
    }
  }
}

TEST(SplitContainer, RejectsLipLengthsNearTheTopOfTheRange) {
  Bytes data = container(0xFF, 0xFF, 0xFF, 0xFF, 100);
  FuzSplit split;
  EXPECT_FALSE(split_container(data.data(), data.size(), &split));
}

struct HeaderCase {
  std::uint32_t lip_size;
  Bytes expected;
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << "lip_size " << c.lip_size;
}

class BuildHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(BuildHeader, EncodesLittleEndianFields) {
  const HeaderCase& c = GetParam();
  std::array<unsigned char, kFuzHeaderSize> header =
      encode_header(build_header(c.lip_size));
  EXPECT_EQ(Bytes(header.begin(), header.end()), c.expected);
  FuzSplit split;
  Bytes with_lip(header.begin(), header.end());
  with_lip.resize(12 + c.lip_size);
  ASSERT_TRUE(split_container(with_lip.data(), with_lip.size(), &split));
  EXPECT_EQ(split.lip_size, c.lip_size);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildHeader,
    testing::Values(
        HeaderCase{300, {0x46, 0x55, 0x5A, 0x45, 1, 0, 0, 0, 0x2C, 0x01, 0, 0}},
        HeaderCase{0, {0x46, 0x55, 0x5A, 0x45, 1, 0, 0, 0, 0, 0, 0, 0}},
        HeaderCase{65535,
                   {0x46, 0x55, 0x5A, 0x45, 1, 0, 0, 0, 0xFF, 0xFF, 0, 0}}));

}  // namespace
