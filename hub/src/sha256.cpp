/*
 * Feeds bytes through an OpenSSL digest context that the constructor sets up for SHA-256;
 * hex_digest finalizes the context and passes the raw bytes to to_hex.
 */
#include "sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "hex.h"

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const {
  EVP_MD_CTX_free(ctx);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 unavailable");
}

void Sha256::update(const void* data, std::size_t size) {
  // Empty chunks are skipped without calling OpenSSL.
  if (size != 0 && EVP_DigestUpdate(ctx_.get(), data, size) != 1)
    throw std::runtime_error("SHA-256 failed");
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1)
    throw std::runtime_error("SHA-256 failed");
  return to_hex(digest, length);
}
