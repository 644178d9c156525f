#pragma once
#include <cstddef>
#include <string>

// n bytes from the operating system's cryptographically secure source, written as 2n lower-case
// hexadecimal digits, high digit first, in byte order.
std::string random_hex(std::size_t n);
