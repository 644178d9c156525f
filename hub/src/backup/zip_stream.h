#pragma once
// A zip file written in one pass, member after member, every member stored as it is (the dump is
// compressed already, the objects are mostly pictures). A member whose source changed while it
// was copied can be taken back and written again, and one that vanished left out: the file is cut
// back to where the member began. Sizes and offsets beyond 4 GiB and more than 65,535 members use
// the zip64 records.

#include <cstdint>
#include <string>
#include <vector>

class ZipStreamWriter {
 public:
  // Writes into `fd` from its start; the descriptor stays the caller's.
  explicit ZipStreamWriter(int fd);

  // A stored member: its local header is written now and completed by end_member.
  bool begin_member(const std::string& name);
  bool write(const void* data, std::size_t size);
  bool end_member();
  // Cuts the file back to where the current member began, as if it had never been begun.
  bool drop_member();
  bool add_directory(const std::string& name);
  // The central directory and the end records, all written; the caller flushes and closes the
  // file.
  bool finish();

  // The system error of the first failure; EIO when the system gave none.
  int error() const { return error_; }
  std::uint64_t bytes_written() const { return offset_; }

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
  };
  bool put(const void* data, std::size_t size);
  // Writes `size` bytes at `at`, which lies before the end: a member's crc and sizes.
  bool patch(std::uint64_t at, const void* data, std::size_t size);
  bool flush();
  bool fail(int err);

  int fd_;
  std::uint64_t offset_ = 0;  // the end of what was written, held back bytes included
  // Tens of thousands of small members: their headers and bytes are gathered and written in
  // large pieces rather than a few system calls each.
  std::string held_;
  std::uint64_t held_at_ = 0;  // where the held bytes go
  // The disk is asked to start writing what lies behind every so often, so that the flush at
  // the end does not wait for the whole archive.
  std::uint64_t written_back_ = 0;
  int error_ = 0;
  std::uint16_t dos_time_ = 0;
  std::uint16_t dos_date_ = 0;
  bool open_ = false;
  Entry current_;
  std::vector<Entry> entries_;
};
