/*
 * Reads and writes the FUZ container layout over bytes in memory, with no file access.
 * split_header takes the lip length from decode_header and checks it against the file size before
 * placing the lip and xwm blocks. riff_length and has_riff_signature look at the start of the
 * audio block. encode_header builds a new container's header, and fits_a_container bounds that
 * container's total size.
 */
#include "container/fuz_layout.h"

#include <algorithm>

namespace {

const unsigned char kFuzSignature[4] = {'F', 'U', 'Z', 'E'};
const unsigned char kRiffSignature[4] = {'R', 'I', 'F', 'F'};
const std::size_t kVersionOffset = 4;
const std::size_t kLipSizeOffset = 8;

std::uint32_t read_u32_le(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) |
         static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 |
         static_cast<std::uint32_t>(bytes[3]) << 24;
}

void write_le(unsigned char* bytes, std::uint32_t value, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

bool has_fuz_signature(const unsigned char* data, std::size_t size) {
  return size >= 4 && std::equal(kFuzSignature, kFuzSignature + 4, data);
}

bool has_riff_signature(const unsigned char* data, std::size_t size) {
  return size >= 4 && std::equal(kRiffSignature, kRiffSignature + 4, data);
}

std::uint64_t riff_length(const unsigned char* data, std::size_t size) {
  if (size < kRiffHeaderSize) return 0;
  // Widened before adding the 8 header bytes, so a field of 0xFFFFFFFF gives 0x100000007 rather
  // than wrapping to 7.
  return std::uint64_t{read_u32_le(data + 4)} + kRiffHeaderSize;
}

bool decode_header(const unsigned char* data, std::size_t size,
                   FuzHeader* header) {
  if (size < kFuzHeaderSize) return false;
  header->lip_size = read_u32_le(data + kLipSizeOffset);
  return true;
}

bool split_header(const unsigned char* header, std::size_t header_size,
                  std::uint64_t file_size, FuzSplit* split) {
  FuzHeader fields;
  if (!decode_header(header, header_size, &fields) ||
      file_size < kFuzHeaderSize)
    return false;
  std::uint64_t lip_size = fields.lip_size;
  // Compared with the room after the header rather than added to the offset, so a length near
  // 0xFFFFFFFF cannot wrap: with 100 bytes after the header, it fails here.
  if (lip_size > file_size - kFuzHeaderSize) return false;
  split->lip_offset = kFuzHeaderSize;
  split->lip_size = lip_size;
  split->xwm_offset = kFuzHeaderSize + lip_size;
  split->xwm_size = file_size - split->xwm_offset;
  return true;
}

bool fits_a_container(std::uint64_t header_and_lip, std::uint64_t xwm_size) {
  // The subtraction runs only after the first test holds, so kMaxContainerSize - header_and_lip
  // never wraps below zero.
  return header_and_lip <= kMaxContainerSize &&
         xwm_size <= kMaxContainerSize - header_and_lip;
}

std::array<unsigned char, kFuzHeaderSize> encode_header(
    std::uint16_t lip_size) {
  std::array<unsigned char, kFuzHeaderSize> bytes{};
  for (std::size_t i = 0; i < 4; ++i) bytes[i] = kFuzSignature[i];
  write_le(&bytes[kVersionOffset], kFuzVersion, 4);
  // Bytes 10 and 11 stay zero.
  write_le(&bytes[kLipSizeOffset], lip_size, 2);
  return bytes;
}
