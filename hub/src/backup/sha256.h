#pragma once
// SHA-256 of a stream of bytes, as lower-case hexadecimal, for the checksums of a backup's members.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  std::string hex_digest();  // ends the stream

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
