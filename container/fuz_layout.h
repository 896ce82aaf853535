// The byte layout of a FUZ container, as pure functions over bytes in memory:
//   0  "FUZE"
//   4  version, u32 little-endian (written as 1, never examined)
//   8  lip_size, read as u32 little-endian over bytes 8..11
//   12 lip block, lip_size bytes
//   .. xwm block, up to the end of the file
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr std::size_t kFuzHeaderSize = 12;
constexpr std::uint32_t kFuzVersion = 1;
// The header stores a built container's lip length in 16 bits.
constexpr std::uint32_t kMaxBuiltLipSize = 0xFFFF;

struct FuzHeader {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint16_t lip_size;
  std::uint16_t reserved;
};

// Where the two blocks of a container lie.
struct FuzSplit {
  std::uint64_t lip_offset;
  std::uint64_t lip_size;
  std::uint64_t xwm_offset;  // also the length of what a replacement keeps
  std::uint64_t xwm_size;
};

bool has_fuz_signature(const unsigned char* data, std::size_t size);
bool has_riff_signature(const unsigned char* data, std::size_t size);

// False when the container is shorter than its header or its lip block runs
// past its end. Bytes 10 and 11 are the high half of the lip length: other
// software records lip blocks of 64 KiB and more there.
bool split_container(const unsigned char* data, std::size_t size,
                     FuzSplit* split);
// The same from the first bytes of a container (at most kFuzHeaderSize are
// looked at) and the size of the whole file.
bool split_header(const unsigned char* header, std::size_t header_size,
                  std::uint64_t file_size, FuzSplit* split);

// lip_size must not exceed kMaxBuiltLipSize.
FuzHeader build_header(std::uint32_t lip_size);
std::array<unsigned char, kFuzHeaderSize> encode_header(
    const FuzHeader& header);
