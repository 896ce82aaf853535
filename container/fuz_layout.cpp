#include "container/fuz_layout.h"

namespace {

const unsigned char kFuzSignature[4] = {'F', 'U', 'Z', 'E'};
const unsigned char kRiffSignature[4] = {'R', 'I', 'F', 'F'};
const std::size_t kLipSizeOffset = 8;

bool starts_with(const unsigned char* data, std::size_t size,
                 const unsigned char (&signature)[4]) {
  if (size < 4) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (data[i] != signature[i]) return false;
  return true;
}

std::uint32_t read_u32_le(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) |
         static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 |
         static_cast<std::uint32_t>(bytes[3]) << 24;
}

void write_u32_le(unsigned char* bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

void write_u16_le(unsigned char* bytes, std::uint16_t value) {
  bytes[0] = static_cast<unsigned char>(value);
  bytes[1] = static_cast<unsigned char>(value >> 8);
}

}  // namespace

bool has_fuz_signature(const unsigned char* data, std::size_t size) {
  return starts_with(data, size, kFuzSignature);
}

bool has_riff_signature(const unsigned char* data, std::size_t size) {
  return starts_with(data, size, kRiffSignature);
}

bool split_header(const unsigned char* header, std::size_t header_size,
                  std::uint64_t file_size, FuzSplit* split) {
  if (header_size < kFuzHeaderSize || file_size < kFuzHeaderSize) return false;
  std::uint64_t lip_size = read_u32_le(header + kLipSizeOffset);
  if (lip_size > file_size - kFuzHeaderSize) return false;
  split->lip_offset = kFuzHeaderSize;
  split->lip_size = lip_size;
  split->xwm_offset = kFuzHeaderSize + lip_size;
  split->xwm_size = file_size - split->xwm_offset;
  return true;
}

bool split_container(const unsigned char* data, std::size_t size,
                     FuzSplit* split) {
  return split_header(data, size, size, split);
}

FuzHeader build_header(std::uint32_t lip_size) {
  FuzHeader header;
  header.magic = read_u32_le(kFuzSignature);
  header.version = kFuzVersion;
  header.lip_size = static_cast<std::uint16_t>(lip_size);
  header.reserved = 0;
  return header;
}

std::array<unsigned char, kFuzHeaderSize> encode_header(
    const FuzHeader& header) {
  std::array<unsigned char, kFuzHeaderSize> bytes{};
  write_u32_le(&bytes[0], header.magic);
  write_u32_le(&bytes[4], header.version);
  write_u16_le(&bytes[8], header.lip_size);
  write_u16_le(&bytes[10], header.reserved);
  return bytes;
}
