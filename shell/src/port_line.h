#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

// The port of a "PORT={port}" announcement line (line ending already removed), or nothing when
// the line announces nothing.
std::optional<std::uint16_t> parse_port_line(std::string_view line);
