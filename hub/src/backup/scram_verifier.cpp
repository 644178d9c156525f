/*
 * Computes PostgreSQL's SCRAM-SHA-256 verifier for a password. A fresh 16-byte salt and PBKDF2
 * over HMAC-SHA-256 give the salted password. HMACs of it with fixed labels give the client and
 * server keys, and the stored key is the SHA-256 of the client key. These are joined, in base64,
 * into the verifier text. random_password hex-encodes 32 random bytes.
 */
#include "backup/scram_verifier.h"

#include <sodium.h>

#include <array>
#include <cstring>

#include "hex.h"

namespace {

using Digest = std::array<unsigned char, crypto_auth_hmacsha256_BYTES>;

Digest hmac(const unsigned char* key, std::size_t key_len, const unsigned char* msg,
            std::size_t msg_len) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key, key_len);
  crypto_auth_hmacsha256_update(&st, msg, msg_len);
  Digest out;
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

std::string base64(const unsigned char* bytes, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
  // libsodium writes a NUL-terminated string into a buffer sized for the worst case; resizing
  // keeps only the text before the NUL.
  out.resize(std::strlen(out.c_str()));
  return out;
}

}  // namespace

std::string scram_verifier(const std::string& password, int iterations) {
  std::array<unsigned char, 16> salt;
  randombytes_buf(salt.data(), salt.size());
  const auto* pw = reinterpret_cast<const unsigned char*>(password.data());

  // Hi(): PBKDF2 with HMAC-SHA-256 and a single output block.
  std::array<unsigned char, 20> first;
  // The first message is the salt followed by the block number 1 as four big-endian bytes: 20
  // bytes in all.
  std::memcpy(first.data(), salt.data(), salt.size());
  const unsigned char block_one[4] = {0, 0, 0, 1};
  std::memcpy(first.data() + salt.size(), block_one, 4);
  Digest u = hmac(pw, password.size(), first.data(), first.size());
  Digest salted = u;
  // U1 XOR U2 XOR … XOR Un; with one iteration or fewer the result is U1 alone.
  for (int i = 1; i < iterations; ++i) {
    u = hmac(pw, password.size(), u.data(), u.size());
    for (std::size_t j = 0; j < salted.size(); ++j) salted[j] ^= u[j];
  }

  static const char kClient[] = "Client Key";
  static const char kServer[] = "Server Key";
  Digest client_key = hmac(salted.data(), salted.size(),
                           reinterpret_cast<const unsigned char*>(kClient), sizeof kClient - 1);
  Digest server_key = hmac(salted.data(), salted.size(),
                           reinterpret_cast<const unsigned char*>(kServer), sizeof kServer - 1);
  std::array<unsigned char, crypto_hash_sha256_BYTES> stored_key;
  crypto_hash_sha256(stored_key.data(), client_key.data(), client_key.size());
  // The salted password is wiped, since the client key, and so a login, can be derived from it.
  sodium_memzero(salted.data(), salted.size());

  return "SCRAM-SHA-256$" + std::to_string(iterations) + ":" + base64(salt.data(), salt.size()) +
         "$" + base64(stored_key.data(), stored_key.size()) + ":" +
         base64(server_key.data(), server_key.size());
}

std::string random_password() {
  std::array<unsigned char, 32> bytes;
  randombytes_buf(bytes.data(), bytes.size());
  // 32 bytes give 64 hexadecimal digits.
  return to_hex(bytes.data(), bytes.size());
}
