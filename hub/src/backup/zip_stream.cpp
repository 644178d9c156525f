/*
 * Writes a zip archive to a descriptor, storing members uncompressed with a running CRC-32. Bytes
 * go into a 1 MiB holding buffer: `offset_` is the archive's logical length and `held_at_` is
 * where the held bytes will land in the file. A member is written in the order begin_member, then
 * write as needed, then end_member (which patches its CRC and sizes) or drop_member (which cuts it
 * off). finish then appends the central directory and end records, using zip64 records when counts
 * or offsets need them. The first error sticks, and every later call returns false.
 */
#include "backup/zip_stream.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint16_t kVersion = 45;        // zip64
constexpr std::uint16_t kUtf8Names = 0x0800;  // general purpose flag: names are UTF-8
constexpr std::uint32_t kMax32 = 0xffffffffu;
// The local header always carries a zip64 field of both sizes: the sizes are known only once the
// member is written, and then patched in.
constexpr std::uint16_t kLocalExtraSize = 20;

struct Bytes {
  std::string b;
  void u16(std::uint16_t v) {
    b.push_back(static_cast<char>(v & 0xff));
    b.push_back(static_cast<char>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v & 0xffff));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v & kMax32));
    u32(static_cast<std::uint32_t>(v >> 32));
  }
};

}  // namespace

// Every member gets the local time at which the writer was made, in DOS format: years from 1980
// and seconds halved. For example, 13:40:05 gives (13<<11)|(40<<5)|2.
ZipStreamWriter::ZipStreamWriter(int fd) : fd_(fd) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  ::localtime_r(&now, &t);
  dos_time_ = static_cast<std::uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
  dos_date_ =
      static_cast<std::uint16_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
}

// Only the first error is kept. An error code of 0 is recorded as EIO so that `error_` stays
// non-zero.
bool ZipStreamWriter::fail(int err) {
  if (error_ == 0) error_ = err != 0 ? err : EIO;
  return false;
}

namespace {

constexpr std::size_t kHeldBytes = 1u << 20;
constexpr std::uint64_t kWriteBackEvery = 16u << 20;

// Writes at an explicit offset and loops over short writes. A write that makes no progress is
// reported as EIO.
bool write_all(int fd, const char* p, std::size_t size, std::uint64_t at, int& err) {
  while (size > 0) {
    ssize_t w = ::pwrite(fd, p, size, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = w < 0 ? errno : EIO;
      return false;
    }
    p += w;
    size -= static_cast<std::size_t>(w);
    at += static_cast<std::uint64_t>(w);
  }
  return true;
}

}  // namespace

bool ZipStreamWriter::flush() {
  if (error_ != 0) return false;
  int err = 0;
  if (!write_all(fd_, held_.data(), held_.size(), held_at_, err)) return fail(err);
  held_at_ += held_.size();
  held_.clear();
  // Every 16 MiB, the kernel is asked to start writing back the range written since the last
  // request, without waiting for it.
  if (held_at_ - written_back_ >= kWriteBackEvery) {
    // Only a request: a system that cannot do it writes everything at the final flush.
    (void)::sync_file_range(fd_, static_cast<off_t>(written_back_),
                            static_cast<off_t>(held_at_ - written_back_), SYNC_FILE_RANGE_WRITE);
    written_back_ = held_at_;
  }
  return true;
}

bool ZipStreamWriter::put(const void* data, std::size_t size) {
  if (error_ != 0) return false;
  const char* p = static_cast<const char*>(data);
  // Small pieces gather in the holding buffer and are written once it reaches exactly 1 MiB. A
  // piece that would overflow the buffer is written directly, right after the held bytes.
  if (held_.size() + size <= kHeldBytes) {
    held_.append(p, size);
    offset_ += size;
    return held_.size() < kHeldBytes || flush();
  }
  if (!flush()) return false;
  int err = 0;
  if (!write_all(fd_, p, size, held_at_, err)) return fail(err);
  held_at_ += size;
  offset_ += size;
  return true;
}

bool ZipStreamWriter::patch(std::uint64_t at, const void* data, std::size_t size) {
  if (error_ != 0) return false;
  const char* p = static_cast<const char*>(data);
  // The part that lies in the held bytes is changed there, the rest in the file.
  if (at + size > held_at_) {
    const std::uint64_t from = std::max(at, held_at_);
    std::memcpy(held_.data() + (from - held_at_), p + (from - at), at + size - from);
    size = static_cast<std::size_t>(from - at);
  }
  int err = 0;
  if (size > 0 && !write_all(fd_, p, size, at, err)) return fail(err);
  return true;
}

bool ZipStreamWriter::begin_member(const std::string& name) {
  // Only one member may be open at a time, and a name must fit in the 16-bit length field.
  if (open_ || name.size() > 0xffff) return fail(EINVAL);
  current_ = Entry{name, static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0)), 0, offset_};
  open_ = true;
  Bytes h;
  h.u32(kLocalSig);
  h.u16(kVersion);
  h.u16(kUtf8Names);
  h.u16(0);  // stored
  h.u16(dos_time_);
  h.u16(dos_date_);
  h.u32(0);  // crc, patched
  // Both 32-bit sizes are set to the maximum, which sends readers to the zip64 field added below.
  h.u32(kMax32);
  h.u32(kMax32);
  h.u16(static_cast<std::uint16_t>(name.size()));
  h.u16(kLocalExtraSize);
  h.b += name;
  // The zip64 field has id 1 and 16 bytes of data holding the two 64-bit sizes. With its 4-byte
  // header it makes up kLocalExtraSize.
  h.u16(0x0001);
  h.u16(16);
  h.u64(0);  // sizes, patched
  h.u64(0);
  return put(h.b.data(), h.b.size());
}

bool ZipStreamWriter::write(const void* data, std::size_t size) {
  if (!open_) return fail(EINVAL);
  const auto* p = static_cast<const Bytef*>(data);
  std::size_t left = size;
  while (left > 0) {
    // zlib's crc32 takes a uInt length, so large writes are summed in chunks of at most 1 GiB.
    auto chunk = static_cast<uInt>(left > (1u << 30) ? (1u << 30) : left);
    current_.crc = static_cast<std::uint32_t>(crc32(current_.crc, p, chunk));
    p += chunk;
    left -= chunk;
  }
  current_.size += size;
  return put(data, size);
}

bool ZipStreamWriter::end_member() {
  if (!open_) return fail(EINVAL);
  // `open_` is cleared before the error check, so a failed member still leaves the writer ready
  // for a new member.
  open_ = false;
  if (error_ != 0) return false;
  Bytes crc;
  crc.u32(current_.crc);
  Bytes sizes;
  sizes.u64(current_.size);
  sizes.u64(current_.size);
  const std::uint64_t at = current_.offset;
  // The CRC sits at byte 14 of the 30-byte fixed header. The sizes follow the name and the 4-byte
  // zip64 field header.
  const std::uint64_t extra_at = at + 30 + current_.name.size() + 4;
  if (!patch(at + 14, crc.b.data(), 4) || !patch(extra_at, sizes.b.data(), 16)) return false;
  entries_.push_back(std::move(current_));
  return true;
}

bool ZipStreamWriter::drop_member() {
  if (!open_) return fail(EINVAL);
  open_ = false;
  if (error_ != 0) return false;
  // A member that starts within the held bytes is removed by trimming the buffer. Otherwise the
  // file is truncated at the member's start and holding restarts there. The dropped member never
  // reaches `entries_`, so the central directory never names it.
  if (current_.offset >= held_at_) {
    held_.resize(static_cast<std::size_t>(current_.offset - held_at_));
  } else {
    if (::ftruncate(fd_, static_cast<off_t>(current_.offset)) != 0) return fail(errno);
    held_.clear();
    held_at_ = current_.offset;
    written_back_ = std::min(written_back_, held_at_);
  }
  offset_ = current_.offset;
  return true;
}

// Only a name ending in '/' gets the folder attribute in finish.
bool ZipStreamWriter::add_directory(const std::string& name) {
  return begin_member(name) && end_member();
}

bool ZipStreamWriter::finish() {
  if (open_) return fail(EINVAL);
  if (error_ != 0) return false;
  const std::uint64_t cd_start = offset_;
  Bytes cd;
  for (const Entry& e : entries_) {
    const bool big_size = e.size >= kMax32;
    const bool big_offset = e.offset >= kMax32;
    Bytes extra;
    // The zip64 field carries only the values that overflow, sizes before the offset, which is the
    // order the scanner expects.
    if (big_size || big_offset) {
      extra.u16(0x0001);
      extra.u16(static_cast<std::uint16_t>((big_size ? 16 : 0) + (big_offset ? 8 : 0)));
      if (big_size) {
        extra.u64(e.size);
        extra.u64(e.size);
      }
      if (big_offset) extra.u64(e.offset);
    }
    cd.u32(kCentralSig);
    cd.u16(kVersion);  // made by
    cd.u16(kVersion);  // needed
    cd.u16(kUtf8Names);
    cd.u16(0);
    cd.u16(dos_time_);
    cd.u16(dos_date_);
    cd.u32(e.crc);
    cd.u32(big_size ? kMax32 : static_cast<std::uint32_t>(e.size));
    cd.u32(big_size ? kMax32 : static_cast<std::uint32_t>(e.size));
    cd.u16(static_cast<std::uint16_t>(e.name.size()));
    cd.u16(static_cast<std::uint16_t>(extra.b.size()));
    cd.u16(0);  // comment
    cd.u16(0);  // disk
    cd.u16(0);  // internal attributes
    // External attributes: a folder's or a file's, readable by its owner.
    const bool dir = !e.name.empty() && e.name.back() == '/';
    cd.u32(dir ? 0x10u : 0u);
    cd.u32(big_offset ? kMax32 : static_cast<std::uint32_t>(e.offset));
    cd.b += e.name;
    cd.b += extra.b;
    // The directory is passed to `put` in batches of about 1 MiB, so a directory of many members
    // is never held whole.
    if (cd.b.size() >= (1u << 20)) {
      if (!put(cd.b.data(), cd.b.size())) return false;
      cd.b.clear();
    }
  }
  if (!put(cd.b.data(), cd.b.size())) return false;
  const std::uint64_t cd_size = offset_ - cd_start;
  const std::uint64_t count = entries_.size();
  // A count of 0xffff is already treated as zip64, because the reader takes that value as the
  // signal to look for zip64 records.
  const bool zip64 = count >= 0xffff || cd_start >= kMax32 || cd_size >= kMax32;
  Bytes end;
  if (zip64) {
    const std::uint64_t end64_at = offset_;
    end.u32(kEnd64Sig);
    // This is the length of the zip64 end record that follows this field: 56 bytes minus its first
    // 12.
    end.u64(44);
    end.u16(kVersion);
    end.u16(kVersion);
    end.u32(0);
    end.u32(0);
    end.u64(count);
    end.u64(count);
    end.u64(cd_size);
    end.u64(cd_start);
    // The locator names disk 0, the record's absolute offset, and a total of one disk.
    end.u32(kEnd64LocatorSig);
    end.u32(0);
    end.u64(end64_at);
    end.u32(1);
  }
  end.u32(kEndSig);
  end.u16(0);
  end.u16(0);
  end.u16(zip64 ? 0xffff : static_cast<std::uint16_t>(count));
  end.u16(zip64 ? 0xffff : static_cast<std::uint16_t>(count));
  end.u32(zip64 ? kMax32 : static_cast<std::uint32_t>(cd_size));
  end.u32(zip64 ? kMax32 : static_cast<std::uint32_t>(cd_start));
  end.u16(0);
  // The final flush writes out whatever is still held.
  return put(end.b.data(), end.b.size()) && flush();
}
