#include "port_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

TEST(PortLine, AnnouncementsAndLinesThatAnnounceNothing) {
  const struct {
    std::string line;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"PORT=8081", 8081},
      {"PORT= 8081 ", 8081},
      {"PORT=\t8081\t", 8081},
      {"PORT=+8081", 8081},
      {"PORT=0", 0},
      {"PORT=65535", 65535},
      {"PORT=008081", 8081},
      {"PORT=\xC2\xA0"
       "8081",
       8081},  // Unicode white space is trimmed too
      {"port=8081", std::nullopt},
      {" PORT=8081", std::nullopt},
      {"PORT =8081", std::nullopt},
      {"PORT=65536", std::nullopt},
      {"PORT=70000", std::nullopt},
      {"PORT=99999999999999999999", std::nullopt},
      {"PORT=-1", std::nullopt},
      {"PORT=-0", std::nullopt},
      {"PORT=", std::nullopt},
      {"PORT=  ", std::nullopt},
      {"PORT=+", std::nullopt},
      {"PORT=-", std::nullopt},
      {"PORT=++8081", std::nullopt},
      {"PORT=abc", std::nullopt},
      {"PORT=80 81", std::nullopt},
      {"PORT=8081x", std::nullopt},
      {"PORT=0x1F", std::nullopt},
      {"Listening on PORT=8081", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_port_line(c.line), c.port) << "line: [" << c.line << "]";
  }
}

namespace {

std::vector<std::string> lines_of(LineReader& reader, const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  const auto keep = [&](std::string_view line) { lines.emplace_back(line); };
  for (const std::string& chunk : chunks) reader.feed(chunk, keep);
  reader.finish(keep);
  return lines;
}

}  // namespace

TEST(LineReader, LinesSplitAcrossAndWithinChunks) {
  const struct {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {{"PORT=8081\n"}, {"PORT=8081"}},
      {{"PO", "RT=80", "81\nnext"}, {"PORT=8081", "next"}},  // the last line needs no line feed
      {{"a\nb\n\nc\n"}, {"a", "b", "", "c"}},
      {{"\n", "\n"}, {"", ""}},
      {{"x\r\n"}, {"x\r"}},  // the carriage return is the caller's to drop
      {{}, {}},
  };
  for (const auto& c : cases) {
    LineReader reader;
    EXPECT_EQ(lines_of(reader, c.chunks), c.lines);
  }
}

TEST(LineReader, EndlessLineIsDroppedWithinItsBoundAndTheNextLineCounts) {
  LineReader reader;
  std::vector<std::string> lines;
  const auto keep = [&](std::string_view line) { lines.emplace_back(line); };
  const std::string chunk(8192, 'x');
  std::size_t most = 0;
  for (int i = 0; i < 4096; ++i) {  // 32 MiB without a line feed
    reader.feed(chunk, keep);
    most = std::max(most, reader.held());
  }
  EXPECT_LE(most, LineReader::kMaxLine);
  reader.feed("still the same line\nPORT=8081\n", keep);
  EXPECT_EQ(lines, std::vector<std::string>{"PORT=8081"});

  // A line of exactly the bound is kept; one byte more is not.
  lines.clear();
  reader.feed(std::string(LineReader::kMaxLine, 'y') + "\n", keep);
  reader.feed(std::string(LineReader::kMaxLine + 1, 'z') + "\n", keep);
  reader.finish(keep);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), LineReader::kMaxLine);
}
