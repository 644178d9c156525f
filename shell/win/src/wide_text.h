#pragma once
// UTF-8 (the core's text) to and from UTF-16 (the Windows API's text).

#include <string>
#include <string_view>

namespace platform::win32 {

// Invalid UTF-8 sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);
// Whether the text holds no unpaired surrogate.
bool is_valid_utf16(std::wstring_view utf16);

}  // namespace platform::win32
