#pragma once
// Lower-case hexadecimal text of bytes, as the hub writes checksums and tokens.

#include <cstddef>
#include <string>
#include <string_view>

std::string to_hex(const unsigned char* bytes, std::size_t size);
// Whether `text` is exactly `digits` lower-case hexadecimal digits.
bool is_lower_hex(std::string_view text, std::size_t digits);
