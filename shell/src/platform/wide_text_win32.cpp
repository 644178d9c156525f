/*
 * Converts text between UTF-8 and UTF-16 with the Windows conversion calls, checks UTF-16 for
 * unpaired surrogates, and turns system error codes into trimmed UTF-8 messages. The error
 * category built on those messages lets std::system_error carry UTF-8 text while comparing like
 * the standard system category.
 */
#include <windows.h>

#include <climits>
#include <string>

#include "wide_text.h"

namespace platform::win32 {

std::wstring widen(std::string_view utf8) {
  // Empty input, input too long for the int length the call takes, or a failed sizing call all
  // give an empty string, so an empty result does not tell these cases apart.
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf8.size());
  // The first call, with no buffer, only measures the output in UTF-16 units; the second fills a
  // string of exactly that size.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf16.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

bool is_valid_utf16(std::wstring_view utf16) {
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const wchar_t c = utf16[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate needs a low one right after it, and the pair is then stepped over
      // together: D83D DE00 passes, while D83D alone at the end fails.
      if (i + 1 == utf16.size() || utf16[i + 1] < 0xDC00 || utf16[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

std::string system_message(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n > 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  LocalFree(text);
  // The system ends its messages with a line break (and sometimes a full stop before it).
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  // Trimming turns "Text.\r\n" into "Text"; when the system has no text at all, code 5 gives
  // "error 5".
  if (message.empty()) return "error " + std::to_string(code);
  return narrow(message);
}

namespace {

class Utf8SystemCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "system"; }
  std::string message(int code) const override {
    return system_message(static_cast<unsigned long>(code));
  }
  // Delegating keeps comparisons with std::errc values working as they do for the standard system
  // category.
  std::error_condition default_error_condition(int code) const noexcept override {
    return std::system_category().default_error_condition(code);
  }
};

}  // namespace

const std::error_category& system_category() {
  static const Utf8SystemCategory category;
  return category;
}

}  // namespace platform::win32
