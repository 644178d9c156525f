#pragma once
// Small UTF-8 text helpers shared by the hub.env reader and the port announcement parser.

#include <string>
#include <string_view>

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// The text without Unicode white space (ASCII blanks, NEL, NBSP, the U+2000 block spaces and the
// rest of the White_Space property) at either end. Expects valid UTF-8; stray bytes are kept.
std::string_view trim_white_space(std::string_view text);
