#pragma once
// SHA-256 of a stream of bytes, as lower-case hexadecimal: the checksums of a backup's members
// and of a downloaded installer.

#include <sodium.h>

#include <cstddef>
#include <string>
#include <string_view>

class Sha256 {
 public:
  Sha256();
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  std::string hex_digest();  // ends the stream

 private:
  crypto_hash_sha256_state state_{};
};
