/*
 * Makes and recognises temporary names: the prefix, 16 lowercase hex digits, then .tmp. That is 8
 * + 16 + 4 = 28 characters, the same as kTemporaryNameLength.
 */
#include "fileio/base/temporary_name.h"

#include <algorithm>
#include <random>

std::string temporary_file_name() {
  std::random_device device;
  const char kDigits[] = "0123456789abcdef";
  std::string name = "vostrel-";
  for (int i = 0; i < 2; ++i) {
    unsigned value = device();
    // Eight digits per draw, lowest four bits first: 0x1234abcd gives dcba4321.
    for (int d = 0; d < 8; ++d, value >>= 4) name += kDigits[value & 15];
  }
  return name + ".tmp";
}

bool is_temporary_file_name(const std::string& name) {
  const std::string kStart = "vostrel-";
  const std::string kEnd = ".tmp";
  const std::size_t kDigits = 16;
  // Length is checked first, so the compares and the digit range below stay inside the name.
  if (name.size() != kStart.size() + kDigits + kEnd.size() ||
      name.compare(0, kStart.size(), kStart) != 0 ||
      name.compare(name.size() - kEnd.size(), kEnd.size(), kEnd) != 0)
    return false;
  // Only lowercase hex digits are accepted, as temporary_file_name writes them; an uppercase one
  // fails.
  return std::all_of(
      name.begin() + static_cast<std::ptrdiff_t>(kStart.size()),
      name.end() - static_cast<std::ptrdiff_t>(kEnd.size()),
      [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
