#include "random_hex.h"

#include <vector>

#include "platform/random_bytes.h"

std::string random_hex(std::size_t n) {
  // Straight from the operating system's source on every call: no generator state to seed,
  // reseed or share between threads.
  std::vector<unsigned char> bytes(n);
  if (n > 0) platform::random_bytes(bytes.data(), n);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * n);
  for (unsigned char b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0x0F];
  }
  return hex;
}
