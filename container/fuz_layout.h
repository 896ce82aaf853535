// The byte layout of a FUZ container, as pure functions over bytes in memory:
//   0  "FUZE"
//   4  version, u32 little-endian (written as 1, never examined)
//   8  lip length, read as u32 little-endian over bytes 8..11; written as
//      u16 in bytes 8..9 with bytes 10..11 zero
//   12 lip block, lip length bytes
//   .. xwm block, up to the end of the file
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr std::size_t kFuzHeaderSize = 12;
constexpr std::uint32_t kFuzVersion = 1;
// The header this tool writes records the lip length in 16 bits.
constexpr std::uint32_t kMaxBuiltLipSize = 0xFFFF;

// The fields of a header as read.
struct FuzHeader {
  // Bytes 8..11 as one number: bytes 10 and 11 are its high half, where
  // other software records lip blocks of 64 KiB and more.
  std::uint32_t lip_size;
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

// A RIFF file's header: the signature and the length of what follows it.
constexpr std::size_t kRiffHeaderSize = 8;

// How many bytes a RIFF file whose first bytes are `data` says it has, its
// 8-byte header included; 0 where fewer than kRiffHeaderSize are given.
std::uint64_t riff_length(const unsigned char* data, std::size_t size);

// Reads the fields of the first kFuzHeaderSize bytes (the signature is not
// looked at); false when fewer are given.
bool decode_header(const unsigned char* data, std::size_t size,
                   FuzHeader* header);

// Where the blocks lie, from the first bytes of a container (at most
// kFuzHeaderSize are looked at) and the size of the whole file; false when
// the container is shorter than its header or its lip block runs past its
// end.
bool split_header(const unsigned char* header, std::size_t header_size,
                  std::uint64_t file_size, FuzSplit* split);

// The largest container the tool writes: one it could read back, whose size
// a signed 32-bit count holds.
constexpr std::uint64_t kMaxContainerSize = 0x7FFFFFFF;

// Whether a new container of the header and lip block kept (or built) and
// an xwm block of `xwm_size` bytes is one the tool could read back.
bool fits_a_container(std::uint64_t header_and_lip, std::uint64_t xwm_size);

// The header of a new container: the signature, version 1 and the lip
// length, which a 16-bit number holds whole.
std::array<unsigned char, kFuzHeaderSize> encode_header(std::uint16_t lip_size);
