/*
 * Escapes text from a backup so that it can be shown and logged without side effects. Input is
 * walked one UTF-8 sequence at a time. Sequences that do not decode are escaped byte by byte.
 * Decoded control and direction characters become escapes, and every other character is copied
 * unchanged. Output stops at a byte limit and ends with an ellipsis.
 */
#include "backup/untrusted_text.h"

#include <cstdint>
#include <cstdio>

namespace {

// The length of the UTF-8 sequence at `text[i]` and its code point; 0 when it is not valid.
std::size_t decode(std::string_view text, std::size_t i, std::uint32_t& cp) {
  // The lead byte sets the sequence length and the smallest code point that length may encode.
  // Checking against that minimum rejects overlong forms, so C0 80 decodes to 0 and gives 0.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = byte(i);
  std::size_t len;
  std::uint32_t min;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Code points above U+10FFFF and UTF-16 surrogate halves are invalid in UTF-8 and are rejected.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Characters that move the cursor, break lines or reorder what follows them.
bool is_control(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

}  // namespace

std::string printable(std::string_view text, std::size_t max_bytes) {
  std::string out;
  char buf[16];
  for (std::size_t i = 0; i < text.size();) {
    // The limit is checked before each character, so the output can pass `max_bytes` by one
    // character or escape, plus the ellipsis.
    if (out.size() >= max_bytes) {
      out += "…";
      break;
    }
    std::uint32_t cp = 0;
    std::size_t len = decode(text, i, cp);
    // Only the first byte of a bad sequence is escaped. Decoding restarts at the next byte, so a
    // valid character after it survives.
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (is_control(cp)) {
      if (cp < 0x100) {
        std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(cp));
      } else {
        std::snprintf(buf, sizeof buf, "\\u{%04X}", static_cast<unsigned>(cp));
      }
      out += buf;
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}
