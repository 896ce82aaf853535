/*
 * Builds a temporary file name from a fixed prefix, sixteen random hex digits and a suffix.
 */
#include "fileio/atomic_file.h"

#include <random>

std::string temporary_file_name() {
  std::random_device device;
  const char kDigits[] = "0123456789abcdef";
  std::string name = "vostrel-";
  for (int i = 0; i < 2; ++i) {
    unsigned value = device();
    // Each random value gives eight digits, its lowest four bits first.
    for (int d = 0; d < 8; ++d, value >>= 4) name += kDigits[value & 15];
  }
  return name + ".tmp";
}
