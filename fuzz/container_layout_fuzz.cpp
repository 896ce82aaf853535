// Arbitrary bytes as a container, an xwm file and a lip length, through every
// in-memory step of the container layout, each checked against the layout
// itself: "FUZE", a 32-bit version, the lip length read as 32 bits at
// offset 8, the lip block, then the audio to the end.
//
// Input: two little-endian 16-bit lengths (container, xwm), a little-endian
// 16-bit lip length for a built header, then the container and the xwm file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "container/fuz_layout.h"

namespace {

using Bytes = std::vector<unsigned char>;

void check(bool condition) {
  if (!condition) std::abort();
}

std::uint32_t u32_at(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) |
         static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 |
         static_cast<std::uint32_t>(bytes[3]) << 24;
}

void check_signatures(const Bytes& bytes) {
  bool long_enough = bytes.size() >= 4;
  check(has_fuz_signature(bytes.data(), bytes.size()) ==
        (long_enough && std::memcmp(bytes.data(), "FUZE", 4) == 0));
  check(has_riff_signature(bytes.data(), bytes.size()) ==
        (long_enough && std::memcmp(bytes.data(), "RIFF", 4) == 0));
}

// What the layout says of a file whose first bytes are `head` (at least 12
// of them, or the whole file) and whose size is `size`.
void check_against_layout(bool accepted, const FuzSplit& split,
                          const unsigned char* head, std::uint64_t size) {
  bool fits = size >= 12 && u32_at(head + 8) <= size - 12;
  check(accepted == fits);
  if (!accepted) return;
  check(split.lip_offset == 12);
  check(split.lip_size == u32_at(head + 8));
  check(split.xwm_offset == 12 + split.lip_size);
  check(split.xwm_offset + split.xwm_size == size);
}

void check_split(const Bytes& container) {
  FuzSplit split;
  bool accepted = split_header(container.data(), container.size(),
                               container.size(), &split);
  check_against_layout(accepted, split, container.data(), container.size());

  // The header alone, in a heap buffer of exactly its length (12 bytes, or
  // all there is), so that a read past it is caught: it splits as the
  // layout says for a file of the container's size.
  std::size_t head_size =
      container.size() < kFuzHeaderSize ? container.size() : kFuzHeaderSize;
  std::unique_ptr<unsigned char[]> head(new unsigned char[head_size]);
  if (head_size > 0) std::memcpy(head.get(), container.data(), head_size);
  FuzSplit from_header;
  bool header_accepted =
      split_header(head.get(), head_size, container.size(), &from_header);
  if (head_size < kFuzHeaderSize) {
    check(!header_accepted);
    return;
  }
  check_against_layout(header_accepted, from_header, head.get(),
                       container.size());
  FuzHeader header;
  check(decode_header(head.get(), head_size, &header));
  check(header.lip_size == u32_at(head.get() + 8));
}

void check_built_header(std::uint16_t lip_size) {
  std::array<unsigned char, kFuzHeaderSize> built = encode_header(lip_size);
  const unsigned char expected[kFuzHeaderSize] = {
      'F',
      'U',
      'Z',
      'E',
      1,
      0,
      0,
      0,
      static_cast<unsigned char>(lip_size & 0xFF),
      static_cast<unsigned char>(lip_size >> 8),
      0,
      0};
  check(std::memcmp(built.data(), expected, kFuzHeaderSize) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 6) return 0;
  std::size_t rest = size - 6;
  std::size_t container_size = data[0] | data[1] << 8;
  if (container_size > rest) container_size = rest;
  std::size_t xwm_size = data[2] | data[3] << 8;
  if (xwm_size > rest - container_size) xwm_size = rest - container_size;
  std::uint16_t lip_size = static_cast<std::uint16_t>(data[4] | data[5] << 8);
  // Separate buffers of exactly each size, so that a read past one is seen.
  const std::uint8_t* at = data + 6;
  Bytes container(at, at + container_size);
  Bytes xwm(at + container_size, at + container_size + xwm_size);

  check_signatures(container);
  check_signatures(xwm);
  check_split(container);
  check_built_header(lip_size);
  return 0;
}
