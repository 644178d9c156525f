/*
 * Tests LineReader. feed takes text in chunks of any size and calls back once per complete line,
 * without its '\n'. finish hands over an unterminated last line. A line longer than kMaxLine is
 * dropped whole, while held() stays within that bound.
 */
#include "line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::vector<std::string> lines_of(LineReader& reader, const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  const auto keep = [&](std::string_view line) { lines.emplace_back(line); };
  for (const std::string& chunk : chunks) reader.feed(chunk, keep);
  reader.finish(keep);
  return lines;
}

}  // namespace

// Chunk boundaries never matter, and a line may span several feeds. finish yields the trailing
// text only when some is left, so {"\n","\n"} gives two empty lines and no chunks give no lines.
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

// Across 32 MiB of one line the reader never holds more than kMaxLine bytes. The rest of that
// line, up to its line feed, is discarded too, and the next line arrives normally.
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
