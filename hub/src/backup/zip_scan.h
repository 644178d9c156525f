#pragma once
// Reading a backup's stored members in the order they lie in the file, through one large
// buffer. An archive of a year of a restaurant holds tens of thousands of small objects; read
// one by one through libzip, seeking to each and with a few system calls each, reading them took
// several times as long as the disk needed. What lies where comes from the zip's own central
// directory, read here too; every local header is checked against it on the way.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct ZipSpan {
  std::uint64_t header_at = 0;  // the member's local header
  std::uint64_t size = 0;       // the member's bytes
  bool stored = true;           // kept as it is, not compressed
};

class ZipScanner {
 public:
  // Reads the central directory of the zip open as `fd` (the descriptor stays the caller's).
  // False, with an English reason, when it cannot be read.
  bool open(int fd, std::string& why);
  // Where the member `name` lies; nothing when the directory does not name it.
  std::optional<ZipSpan> find(const std::string& name) const;
  // Every member's name, in no particular order; stops when `each` answers false.
  void for_each_name(const std::function<bool(const char* name)>& each) const {
    for (const auto& [name, span] : members_) {
      if (!each(name.c_str())) return;
    }
  }
  // Hands the member's bytes to `sink` in order, in pieces of at most a few MiB; stops when the
  // sink answers false. False, with an English reason, when the member cannot be read whole.
  bool read(const std::string& name, const ZipSpan& span,
            const std::function<bool(std::string_view)>& sink, std::string& why);

 private:
  // Makes the buffer hold the byte at `at`; false at the end of the file or on an error.
  bool fill(std::uint64_t at, std::string& why);

  int fd_ = -1;
  std::uint64_t file_size_ = 0;
  std::unordered_map<std::string, ZipSpan> members_;
  std::vector<char> buf_;
  std::uint64_t buf_at_ = 0;
  std::size_t buf_len_ = 0;
};
