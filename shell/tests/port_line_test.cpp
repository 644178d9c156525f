/*
 * Checks parse_port_line against a table of lines. A port comes back only when the line starts
 * exactly with upper-case PORT= followed by a single decimal number from 0 to 65535. That number
 * may have leading zeros, surrounding white space and at most one plus sign. Every other line
 * gives nullopt, including negative zero and hex.
 */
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
    // The brackets make leading and trailing spaces visible in a failing line.
    EXPECT_EQ(parse_port_line(c.line), c.port) << "line: [" << c.line << "]";
  }
}
