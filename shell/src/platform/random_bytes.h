#pragma once
#include <cstddef>

namespace platform {
// Fills buf with n bytes from the operating system's cryptographically secure random source.
// Throws std::system_error when the source fails.
void random_bytes(unsigned char* buf, std::size_t n);
}  // namespace platform
