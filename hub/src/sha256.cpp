#include "sha256.h"

#include <stdexcept>

#include "hex.h"

Sha256::Sha256() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
  crypto_hash_sha256_init(&state_);
}

void Sha256::update(const void* data, std::size_t size) {
  crypto_hash_sha256_update(&state_, static_cast<const unsigned char*>(data), size);
}

std::string Sha256::hex_digest() {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state_, digest);
  return to_hex(digest, sizeof digest);
}
