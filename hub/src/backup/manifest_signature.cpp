/*
 * Signs manifests with an HMAC-SHA256 and checks such signatures. The HMAC covers the 32-byte
 * SHA-256 of the manifest's canonical content, not the text itself. Signer and checker both go
 * through manifest_content_digest, so they hash the same text whatever spacing the file has.
 */
#include "backup/manifest_signature.h"

#include <sodium.h>

#include <array>

#include "hex.h"
#include "sha256.h"

namespace {

constexpr const char* kPrefix = "hmac-sha256:";

// True only when `hex` has exactly twice `size` digits and they all decode; a wrong length or a
// non-hex character gives false.
bool from_hex(const std::string& hex, unsigned char* out, std::size_t size) {
  std::size_t written = 0;
  return hex.size() == size * 2 &&
         sodium_hex2bin(out, size, hex.data(), hex.size(), nullptr, &written, nullptr) == 0 &&
         written == size;
}

// The HMAC of the content digest, or nothing when the key or the digest is not sound.
std::string hmac_hex(const std::string& content_digest, const std::string& key_hex) {
  std::array<unsigned char, crypto_auth_hmacsha256_KEYBYTES> key;
  std::array<unsigned char, 32> digest;
  if (!from_hex(key_hex, key.data(), key.size()) ||
      !from_hex(content_digest, digest.data(), digest.size())) {
    return {};
  }
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac;
  crypto_auth_hmacsha256(mac.data(), digest.data(), digest.size(), key.data());
  // The key's bytes are wiped once the HMAC is made.
  sodium_memzero(key.data(), key.size());
  return to_hex(mac.data(), mac.size());
}

}  // namespace

std::string manifest_content_digest(const nlohmann::json& manifest) {
  nlohmann::json content = manifest;
  // Erasing the signature lets signing (field absent) and checking (field present) hash identical
  // content.
  if (content.is_object()) content.erase("signature");
  // One compact form with the keys in order: the same content always hashes the same, whatever
  // spacing the file has.
  const std::string text = content.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  Sha256 hash;
  hash.update(text.data(), text.size());
  return hash.hex_digest();
}

std::string manifest_signature(const nlohmann::json& manifest, const std::string& key_hex) {
  std::string mac = hmac_hex(manifest_content_digest(manifest), key_hex);
  return mac.empty() ? std::string() : kPrefix + mac;
}

bool signature_matches(const std::string& signature, const std::string& content_digest,
                       const std::string& key_hex) {
  const std::string expected = hmac_hex(content_digest, key_hex);
  const std::string prefix = kPrefix;
  // An empty expected value means the key or digest was unusable, and nothing matches it. Length
  // and prefix are checked first, so sodium_memcmp compares equal-length spans.
  if (expected.empty() || signature.size() != prefix.size() + expected.size() ||
      signature.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  return sodium_memcmp(signature.data() + prefix.size(), expected.data(), expected.size()) == 0;
}
