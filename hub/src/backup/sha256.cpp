/*
 * Hides libsodium's SHA-256 state behind a pointer, so the header does not need sodium.h. The
 * constructor initialises libsodium and throws if that fails.
 */
#include "backup/sha256.h"

#include <sodium.h>

#include <stdexcept>

struct Sha256::Impl {
  crypto_hash_sha256_state state;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
  crypto_hash_sha256_init(&impl_->state);
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  crypto_hash_sha256_update(&impl_->state, static_cast<const unsigned char*>(data), size);
}

// Finalises the state and writes each byte as two lower-case digits, high nibble first: 0x3f
// becomes "3f".
std::string Sha256::hex_digest() {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&impl_->state, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}
