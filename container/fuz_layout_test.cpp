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

struct SplitCase {
  const char* name;
  unsigned char length[4];  // bytes 8 to 11
  std::size_t rest;         // bytes after the header
  bool accepted;
  FuzSplit split;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitContainer : public testing::TestWithParam<SplitCase> {};

// The whole container, and its header alone (in a buffer of exactly its 12
// bytes) with the container's size, split the same way.
TEST_P(SplitContainer, CoversTheDataExactly) {
  const SplitCase& c = GetParam();
  Bytes data =
      container(c.length[0], c.length[1], c.length[2], c.length[3], c.rest);
  Bytes header(data.begin(), data.begin() + kFuzHeaderSize);
  FuzSplit whole{};
  FuzSplit from_header{};
  EXPECT_EQ(split_header(data.data(), data.size(), data.size(), &whole),
            c.accepted);
  EXPECT_EQ(
      split_header(header.data(), header.size(), data.size(), &from_header),
      c.accepted);
  if (!c.accepted) return;
  for (const FuzSplit& split : {whole, from_header}) {
    EXPECT_EQ(split.lip_offset, 12u);
    EXPECT_EQ(split.lip_size, c.split.lip_size);
    EXPECT_EQ(split.xwm_offset, c.split.xwm_offset);
    EXPECT_EQ(split.xwm_size, c.split.xwm_size);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitContainer,
    testing::Values(
        SplitCase{"lip_300_audio_50",
                  {0x2C, 0x01, 0, 0},
                  350,
                  true,
                  {12, 300, 312, 50}},
        SplitCase{"no_lip", {0, 0, 0, 0}, 5, true, {12, 0, 12, 5}},
        SplitCase{"no_audio", {3, 0, 0, 0}, 3, true, {12, 3, 15, 0}},
        // 0x00010002 bytes of lip data, as other software records blocks of
        // 64 KiB and more; a 16-bit reading would split this at offset 14.
        SplitCase{"high_half_of_a_large_lip_length",
                  {0x02, 0x00, 0x01, 0x00},
                  0x10002 + 9,
                  true,
                  {12, 0x10002, 12 + 0x10002, 9}},
        SplitCase{"length_near_the_top_of_the_range",
                  {0xFF, 0xFF, 0xFF, 0xFF},
                  100,
                  false,
                  {}}),
    [](const testing::TestParamInfo<SplitCase>& info) {
      return std::string(info.param.name);
    });

TEST(SplitContainer, RejectsEveryCutThatLeavesTheLipBlockShort) {
  Bytes whole = container(10, 0, 0, 0, 10 + 4);
  for (std::size_t size = 0; size <= whole.size(); ++size) {
    Bytes cut(whole.begin(), whole.begin() + static_cast<long>(size));
    FuzSplit split;
    bool accepted = split_header(cut.data(), cut.size(), cut.size(), &split);
    EXPECT_EQ(accepted, size >= 22) << "size " << size;
    if (accepted) {
      EXPECT_EQ(split.xwm_offset + split.xwm_size, size);
    }
  }
}

TEST(SplitContainer, RejectsLipLengthsNearTheTopOfTheRange) {
  Bytes data = container(0xFF, 0xFF, 0xFF, 0xFF, 100);
  FuzSplit split;
  EXPECT_FALSE(split_header(data.data(), data.size(), data.size(), &split));
}

struct HeaderCase {
  std::uint16_t lip_size;
  Bytes expected;
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << "lip_size " << c.lip_size;
}

class EncodeHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(EncodeHeader, WritesTheSignatureVersionOneAndTheLength) {
  const HeaderCase& c = GetParam();
  std::array<unsigned char, kFuzHeaderSize> header = encode_header(c.lip_size);
  EXPECT_EQ(Bytes(header.begin(), header.end()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeHeader,
    testing::Values(
        HeaderCase{300, {0x46, 0x55, 0x5A, 0x45, 1, 0, 0, 0, 0x2C, 0x01, 0, 0}},
        HeaderCase{0, {0x46, 0x55, 0x5A, 0x45, 1, 0, 0, 0, 0, 0, 0, 0}},
        HeaderCase{65535,
                   {0x46, 0x55, 0x5A, 0x45, 1, 0, 0, 0, 0xFF, 0xFF, 0, 0}}));

// The lip length where it lies, whatever the version says, bytes 10 and 11
// its high half; too few bytes are no header.
TEST(DecodeHeader, ReadsTheLipLengthWhereItLies) {
  Bytes header = {'F',  'U',  'Z',  'E',  0x04, 0x03,
                  0x02, 0x01, 0x2C, 0x01, 0x02, 0x00};
  FuzHeader fields{};
  ASSERT_TRUE(decode_header(header.data(), header.size(), &fields));
  EXPECT_EQ(fields.lip_size, 0x0002012Cu);
  Bytes short_header(header.begin(), header.end() - 1);
  EXPECT_FALSE(
      decode_header(short_header.data(), short_header.size(), &fields));
}

}  // namespace

// A new container is written up to the largest file the tool reads back, 2
// GiB less one byte, and no further, whatever part of it the kept header and
// lip block take.
TEST(FitsAContainer, UpToTheLargestFileTheToolReadsBack) {
  const std::uint64_t kLargest = (std::uint64_t{1} << 31) - 1;
  struct Case {
    std::uint64_t kept;
    std::uint64_t xwm;
    bool fits;
  } cases[] = {
      {12, kLargest - 12, true},
      {12, kLargest - 11, false},
      {12 + 300, kLargest - 312, true},
      {12 + 300, kLargest - 311, false},
      {kLargest, 0, true},
      {kLargest + 1, 0, false},
      {12, ~std::uint64_t{0}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fits_a_container(c.kept, c.xwm), c.fits)
        << c.kept << " + " << c.xwm;
}

// The length a RIFF header gives counts the header's own 8 bytes, and the
// 32-bit field is read whole, its top byte too.
TEST(RiffLength, IsTheHeaderAndWhatItSaysFollows) {
  struct Case {
    std::vector<unsigned char> bytes;
    std::uint64_t length;
  } cases[] = {
      {{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}, 12},
      {{'R', 'I', 'F', 'F', 0x10, 0x27, 0, 0}, 10008},
      {{'R', 'I', 'F', 'F', 0xff, 0xff, 0xff, 0xff}, 0x1'0000'0007},
      {{'R', 'I', 'F', 'F', 4, 0, 0}, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(riff_length(c.bytes.data(), c.bytes.size()), c.length);
}
