// Folders on Windows.

#include <windows.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/paths.h"
#include "wide_text.h"

namespace platform {
namespace {

// The whole value of an environment variable, or nothing when it is not set.
std::optional<std::wstring> environment_variable(const wchar_t* name) {
  // Starts with 64 characters; a result not below the buffer size is the size needed, including
  // the NUL, so the buffer grows to it and the call repeats. A 100-character value returns 101
  // first, then 100 after the resize.
  std::wstring value(64, L'\0');
  for (;;) {
    // Cleared first so that a 0 from a set but empty variable, which leaves no error, is told
    // apart from ERROR_ENVVAR_NOT_FOUND.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

std::wstring without_verbatim_prefix(std::wstring path) {
  // rfind from position 0 only tests the prefix.
  if (path.rfind(LR"(\\?\)", 0) == 0) path.erase(0, 4);
  return path;
}

}  // namespace

std::filesystem::path program_data_dir() {
  const std::optional<std::wstring> value = environment_variable(L"ProgramData");
  if (value && win32::is_valid_utf16(*value)) return std::filesystem::path(*value);
  return std::filesystem::path(LR"(C:\ProgramData)");
}

std::filesystem::path temp_dir() {
  std::wstring buffer(MAX_PATH + 1, L'\0');
  for (;;) {
    const DWORD n = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    // A failing call falls back to a fixed folder.
    if (n == 0) return std::filesystem::path(LR"(C:\Windows\Temp\)");
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(n + 1);
  }
}

std::filesystem::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    // A result equal to the buffer size means the path was cut off, so the buffer doubles from
    // MAX_PATH until it reaches 32768 characters.
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      throw std::runtime_error("cannot find the executable's path: error " +
                               std::to_string(GetLastError()));
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(without_verbatim_prefix(buffer));
    }
    if (buffer.size() >= 32768) throw std::runtime_error("the executable's path is too long");
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path resource_dir() {
  return executable_path().parent_path();
}

const char* exe_suffix() {
  return ".exe";
}

}  // namespace platform
