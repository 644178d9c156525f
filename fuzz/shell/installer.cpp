// The installer launcher's checks on the path the page hands to run_installer: the file name
// rule, the folder check, and the PowerShell command text built from the path.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "installer.h"

namespace {

bool is_quote_at(std::string_view text, std::size_t i, std::size_t& length) {
  if (text[i] == '\'') {
    length = 1;
    return true;
  }
  if (text.compare(i, 2, "\xE2\x80") == 0 && i + 2 < text.size()) {
    const unsigned char last = static_cast<unsigned char>(text[i + 2]);
    if (last >= 0x98 && last <= 0x9B) {
      length = 3;
      return true;
    }
  }
  return false;
}

// Reads the single-quoted string that starts at `at` as PowerShell would and answers where it
// ends (just past its closing quote), or npos.
std::size_t end_of_quoted(std::string_view text, std::size_t at) {
  std::size_t length = 0;
  if (!is_quote_at(text, at, length)) return std::string_view::npos;
  for (std::size_t i = at + length; i < text.size();) {
    if (!is_quote_at(text, i, length)) {
      ++i;
      continue;
    }
    std::size_t next = 0;
    if (i + length < text.size() && is_quote_at(text, i + length, next)) {
      i += length + next;  // a doubled quote stands for itself
      continue;
    }
    return i + length;
  }
  return std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  (void)is_installer_name(path);
  (void)is_acceptable_installer_path(path);

  // However the path is made, it stays inside its quotes: what follows the string is always the
  // fixed argument list.
  const std::string command = installer_command_text(path);
  const std::string_view head = "Start-Process -FilePath ";
  const std::string_view tail = " -ArgumentList '/P','/UPDATE','/R' -Verb RunAs -ErrorAction Stop";
  if (command.compare(0, head.size(), head) != 0) std::abort();
  if (end_of_quoted(command, head.size()) != command.size() - tail.size()) std::abort();
  return 0;
}
