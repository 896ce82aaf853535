// Arbitrary bytes as a container, an xwm file and a lip file, through every
// in-memory step of the container layout, checking what each step promises.
//
// Input: two little-endian 16-bit lengths (container, xwm), then the
// container, the xwm file and, with whatever remains, the lip file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "container/fuz_layout.h"

namespace {

using Bytes = std::vector<unsigned char>;

void check(bool condition) {
  if (!condition) std::abort();
}

std::uint32_t u32_at(const Bytes& bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

void check_signatures(const Bytes& bytes) {
  bool long_enough = bytes.size() >= 4;
  check(has_fuz_signature(bytes.data(), bytes.size()) ==
        (long_enough && std::memcmp(bytes.data(), "FUZE", 4) == 0));
  check(has_riff_signature(bytes.data(), bytes.size()) ==
        (long_enough && std::memcmp(bytes.data(), "RIFF", 4) == 0));
}

void check_split(const Bytes& container) {
  FuzSplit split;
  bool accepted = split_container(container.data(), container.size(), &split);
  bool fits =
      container.size() >= 12 && u32_at(container, 8) <= container.size() - 12;
  check(accepted == fits);
  // The header alone, with the file's size, splits the same way.
  FuzSplit from_header;
  bool header_accepted = split_header(
      container.data(),
      container.size() < kFuzHeaderSize ? container.size() : kFuzHeaderSize,
      container.size(), &from_header);
  check(header_accepted == accepted);
  if (!accepted) return;
  check(from_header.xwm_offset == split.xwm_offset &&
        from_header.xwm_size == split.xwm_size);
  // The split covers the data exactly, in order, with no gap.
  check(split.lip_offset == 12);
  check(split.lip_size == u32_at(container, 8));
  check(split.xwm_offset == split.lip_offset + split.lip_size);
  check(split.xwm_offset + split.xwm_size == container.size());
}

void check_built_header(const Bytes& lip, const Bytes& xwm) {
  std::uint32_t lip_size = static_cast<std::uint32_t>(
      lip.size() > kMaxBuiltLipSize ? kMaxBuiltLipSize : lip.size());
  std::array<unsigned char, kFuzHeaderSize> header =
      encode_header(build_header(lip_size));
  Bytes built(header.begin(), header.end());
  built.insert(built.end(), lip.begin(), lip.begin() + lip_size);
  built.insert(built.end(), xwm.begin(), xwm.end());
  check(has_fuz_signature(built.data(), built.size()));
  FuzSplit split;
  check(split_container(built.data(), built.size(), &split));
  check(split.lip_size == lip_size);
  check(split.xwm_size == xwm.size());
  check(std::equal(xwm.begin(), xwm.end(), built.begin() + split.xwm_offset));
  check(u32_at(built, 4) == kFuzVersion);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 4) return 0;
  std::size_t rest = size - 4;
  std::size_t container_size = data[0] | data[1] << 8;
  if (container_size > rest) container_size = rest;
  std::size_t xwm_size = data[2] | data[3] << 8;
  if (xwm_size > rest - container_size) xwm_size = rest - container_size;
  // Separate buffers of exactly each size, so that a read past one is seen.
  const std::uint8_t* at = data + 4;
  Bytes container(at, at + container_size);
  Bytes xwm(at + container_size, at + container_size + xwm_size);
  Bytes lip(at + container_size + xwm_size, data + size);

  check_signatures(container);
  check_signatures(xwm);
  check_split(container);
  check_built_header(lip, xwm);
  return 0;
}
