/*
 * Converts bytes to lower-case hex text and checks that text has exactly that form.
 */
#include "hex.h"

#include <sodium.h>

#include <algorithm>

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  // One extra byte for the NUL that sodium_bin2hex writes; pop_back drops it, so 2 bytes give 4
  // digits.
  std::string out(2 * size + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, size);
  out.pop_back();
  return out;
}

bool is_lower_hex(std::string_view text, std::size_t digits) {
  // Upper-case digits fail, so "AB" is not accepted where "ab" is.
  return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}
