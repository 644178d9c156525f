// The "PORT=" announcement parser and the line reader in front of it, fed with any bytes the hub
// server might print, cut into chunks the way a pipe might deliver them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "line_reader.h"
#include "port_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the chunk length; the rest is the output.
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view output(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::optional<std::uint16_t> port = parse_port_line(output);
  if (port && output.substr(0, 5) != "PORT=") std::abort();

  // What the reader hands on must be the output's lines that fit its bound, in order.
  std::vector<std::string> expected;
  for (std::string_view rest = output; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.size() <= LineReader::kMaxLine && (end != std::string_view::npos || !line.empty())) {
      expected.emplace_back(line);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  LineReader reader;
  std::vector<std::string> lines;
  const auto keep = [&](std::string_view line) {
    parse_port_line(line);
    lines.emplace_back(line);
  };
  for (std::size_t at = 0; at < output.size(); at += chunk) {
    reader.feed(output.substr(at, chunk), keep);
    if (reader.held() > LineReader::kMaxLine) std::abort();
  }
  reader.finish(keep);
  if (lines != expected) std::abort();
  return 0;
}
