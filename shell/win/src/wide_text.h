#pragma once
// UTF-8 (the core's text) to and from UTF-16 (the Windows API's text).

#include <string>
#include <string_view>
#include <system_error>

namespace platform::win32 {

// Invalid UTF-8 sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);
// Whether the text holds no unpaired surrogate.
bool is_valid_utf16(std::wstring_view utf16);

// The system's message for a Windows error code as UTF-8, from the wide API: the narrow one gives
// text in the ANSI code page ("Operación" on a Spanish Windows is not UTF-8).
std::string system_message(unsigned long code);

// Windows error codes whose message() is system_message(); conditions as std::system_category.
const std::error_category& system_category();

}  // namespace platform::win32
