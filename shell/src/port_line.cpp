/*
 * Recognises "PORT=" lines, accepting white space around the number and one leading plus: "PORT=
 * +8080 " gives 8080.
 */
#include "port_line.h"

#include "text.h"

std::optional<std::uint16_t> parse_port_line(std::string_view line) {
  constexpr std::string_view kPrefix = "PORT=";
  if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view digits = trim_white_space(line.substr(kPrefix.size()));
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value never goes past 655359 and cannot wrap; "PORT=65536"
    // gives nothing.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}
