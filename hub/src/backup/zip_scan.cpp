/*
 * Reads a zip's end record, its zip64 records when they apply, and its central directory into a
 * name-to-span map. Members are then read through one 4 MiB buffer. The buffer is refilled only
 * when a requested byte lies outside it, so reading members in file order mostly hits memory.
 * `open` must succeed before `find`, `for_each_name` or `read` are used. Every size and offset
 * taken from the file is checked against the file size before it is used.
 */
#include "backup/zip_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr std::size_t kBufferBytes = 4u << 20;
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kMax32 = 0xffffffffu;
// The end record, its greatest comment, and room for the zip64 records before it.
constexpr std::size_t kTailBytes = 22 + 0xffff + 20 + 56;

// Zip fields are little-endian. Wider fields are built from two halves of the narrower one.
std::uint16_t u16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
std::uint32_t u32(const char* p) {
  return static_cast<std::uint32_t>(u16(p)) | (static_cast<std::uint32_t>(u16(p + 2)) << 16);
}
std::uint64_t u64(const char* p) {
  return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

// Loops over short reads and retries when interrupted. A read of zero bytes before `size` is
// reached means the file is shorter than asked for.
bool read_at(int fd, std::uint64_t at, char* out, std::size_t size, std::string& why) {
  while (size > 0) {
    ssize_t got = ::pread(fd, out, size, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      why = std::strerror(errno);
      return false;
    }
    if (got == 0) {
      why = "the file ends early";
      return false;
    }
    out += got;
    size -= static_cast<std::size_t>(got);
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

}  // namespace

bool ZipScanner::open(int fd, std::string& why) {
  fd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
    return false;
  }
  file_size_ = static_cast<std::uint64_t>(st.st_size);
  if (file_size_ < 22) {
    why = "too short for a zip";
    return false;
  }
  const std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(file_size_, kTailBytes));
  const std::uint64_t tail_at = file_size_ - tail_size;
  std::vector<char> tail(tail_size);
  if (!read_at(fd, tail_at, tail.data(), tail.size(), why)) return false;
  // The end record is the last one whose comment reaches the end of the file exactly.
  std::size_t end = tail_size - 22 + 1;
  bool found = false;
  while (end-- > 0) {
    // Requiring the comment length to reach exactly the end of the file skips end-record
    // signatures that happen to appear inside a comment.
    if (u32(tail.data() + end) == kEndSig && end + 22 + u16(tail.data() + end + 20) == tail_size) {
      found = true;
      break;
    }
  }
  if (!found) {
    why = "no end record";
    return false;
  }
  std::uint64_t count = u16(tail.data() + end + 10);
  std::uint64_t cd_size = u32(tail.data() + end + 12);
  std::uint64_t cd_at = u32(tail.data() + end + 16);
  // Any field at its 16- or 32-bit maximum means the real values are in the zip64 end record. Its
  // 20-byte locator lies directly before the end record and holds the record's absolute offset at
  // byte 8.
  if (count == 0xffff || cd_size == kMax32 || cd_at == kMax32) {
    if (end < 20 || u32(tail.data() + end - 20) != kEnd64LocatorSig) {
      why = "no zip64 end locator";
      return false;
    }
    const std::uint64_t end64_at = u64(tail.data() + end - 20 + 8);
    char end64[56];
    if (end64_at > file_size_ - 56 || !read_at(fd, end64_at, end64, sizeof end64, why)) {
      if (why.empty()) why = "zip64 end record out of the file";
      return false;
    }
    if (u32(end64) != kEnd64Sig) {
      why = "no zip64 end record";
      return false;
    }
    // The zip64 end record holds the total entry count, the directory size and the directory
    // offset at bytes 32, 40 and 48.
    count = u64(end64 + 32);
    cd_size = u64(end64 + 40);
    cd_at = u64(end64 + 48);
  }
  // The size is compared with what remains after the offset, rather than with their sum, so the
  // check cannot wrap around.
  if (cd_at > file_size_ || cd_size > file_size_ - cd_at) {
    why = "central directory out of the file";
    return false;
  }
  std::vector<char> cd(static_cast<std::size_t>(cd_size));
  if (!read_at(fd, cd_at, cd.data(), cd.size(), why)) return false;
  members_.clear();
  // The reservation is capped at the number of 46-byte entries the directory could hold, so a
  // forged count cannot force a huge allocation.
  members_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, cd_size / 46 + 1)));
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (cd.size() - pos < 46 || u32(cd.data() + pos) != kCentralSig) {
      why = "damaged central directory";
      return false;
    }
    const char* e = cd.data() + pos;
    std::uint64_t size = u32(e + 20);
    std::uint64_t compressed = u32(e + 24);
    std::uint64_t header_at = u32(e + 42);
    const std::size_t name_len = u16(e + 28), extra_len = u16(e + 30), comment_len = u16(e + 32);
    // The name, extra field and comment must all fit inside the directory before any of them is
    // read.
    if (cd.size() - pos - 46 < name_len + extra_len + comment_len) {
      why = "damaged central directory";
      return false;
    }
    std::string name(e + 46, name_len);
    // The zip64 field holds, in this order, whichever of the three did not fit.
    const char* x = e + 46 + name_len;
    const char* x_end = x + extra_len;
    while (x_end - x >= 4) {
      const std::uint16_t id = u16(x), len = u16(x + 2);
      // An extra field that claims to run past the end of the extra area ends the walk, leaving
      // the 32-bit values as they are.
      if (static_cast<std::size_t>(x_end - x - 4) < len) break;
      if (id == 0x0001) {
        const char* v = x + 4;
        const char* v_end = v + len;
        // Only a field at its 32-bit maximum is replaced, and each replacement consumes the next 8
        // bytes. Fields that fit take no room in the zip64 field.
        auto take = [&](std::uint64_t& field) {
          if (field != kMax32) return true;
          if (v_end - v < 8) return false;
          field = u64(v);
          v += 8;
          return true;
        };
        if (!take(size) || !take(compressed) || !take(header_at)) {
          why = "damaged zip64 field";
          return false;
        }
      }
      x += 4 + len;
    }
    pos += 46 + name_len + extra_len + comment_len;
    // A member is stored only when the method is 0 and both sizes agree. With emplace, a repeated
    // name keeps its first entry.
    members_.emplace(std::move(name),
                     ZipSpan{header_at, size, u16(e + 10) == 0 && compressed == size});
  }
  // Resetting the buffer length empties the buffer, so the first fill after a reopen always reads.
  buf_.resize(kBufferBytes);
  buf_len_ = 0;
  return true;
}

std::optional<ZipSpan> ZipScanner::find(const std::string& name) const {
  auto it = members_.find(name);
  if (it == members_.end()) return std::nullopt;
  return it->second;
}

// Keeps the buffer when it already holds `at`. Otherwise it reads up to 4 MiB starting at `at`, or
// up to the end of the file if that comes first.
bool ZipScanner::fill(std::uint64_t at, std::string& why) {
  if (at >= buf_at_ && at < buf_at_ + buf_len_) return true;
  if (at >= file_size_) {
    why = "the file ends early";
    return false;
  }
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), file_size_ - at));
  if (!read_at(fd_, at, buf_.data(), want, why)) return false;
  buf_at_ = at;
  buf_len_ = want;
  return true;
}

bool ZipScanner::read(const std::string& name, const ZipSpan& span,
                      const std::function<bool(std::string_view)>& sink, std::string& why) {
  if (!span.stored) {
    why = "compressed member: " + name;
    return false;
  }
  // The local header: its own name must be the directory's, and its bytes follow its fields.
  char header[30];
  std::uint64_t at = span.header_at;
  // The header may straddle the end of the buffer, so it is copied in pieces with a fill before
  // each piece.
  for (std::size_t got = 0; got < sizeof header;) {
    if (!fill(at + got, why)) return false;
    const std::size_t n = std::min<std::size_t>(
        sizeof header - got, static_cast<std::size_t>(buf_at_ + buf_len_ - (at + got)));
    std::memcpy(header + got, buf_.data() + (at + got - buf_at_), n);
    got += n;
  }
  if (u32(header) != kLocalSig) {
    why = "no local header for " + name;
    return false;
  }
  // The local name and extra lengths are at bytes 26 and 28. The local extra field is skipped by
  // its own length, which may differ from the directory's.
  const std::size_t name_len = u16(header + 26), extra_len = u16(header + 28);
  std::string local_name;
  at += sizeof header;
  while (local_name.size() < name_len) {
    if (!fill(at, why)) return false;
    const std::size_t n = std::min<std::size_t>(name_len - local_name.size(),
                                                static_cast<std::size_t>(buf_at_ + buf_len_ - at));
    local_name.append(buf_.data() + (at - buf_at_), n);
    at += n;
  }
  if (local_name != name) {
    why = "the local header names another member than " + name;
    return false;
  }
  at += extra_len;
  // The span's size comes from the central directory and is checked against the bytes left in the
  // file before anything is read.
  if (at > file_size_ || span.size > file_size_ - at) {
    why = "member out of the file: " + name;
    return false;
  }
  std::uint64_t left = span.size;
  while (left > 0) {
    if (!fill(at, why)) return false;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, buf_at_ + buf_len_ - at));
    // A sink that answers false ends the read without an error. Each view stays valid only until
    // the next fill.
    if (!sink(std::string_view(buf_.data() + (at - buf_at_), n))) return true;
    at += n;
    left -= n;
  }
  return true;
}
