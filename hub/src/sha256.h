#pragma once
// SHA-256 of a stream of bytes, as lower-case hexadecimal: the checksums of a backup's members
// and of a downloaded installer. OpenSSL's implementation uses the processor's SHA extensions
// where they exist; a backup hashes every byte of the database and the object store, and
// libsodium's portable code made the checksum the slowest step of a backup.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

class Sha256 {
 public:
  Sha256();
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  std::string hex_digest();  // ends the stream

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};
