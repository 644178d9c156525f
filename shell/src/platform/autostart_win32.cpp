// The per-user logon start entry: a value under the Run key and its "enabled" mark under
// Explorer's StartupApproved\Run, which the system's start-up settings use to switch entries off.

#include <windows.h>

#include <array>
#include <string>

#include "platform/autostart.h"

namespace platform {
namespace {

constexpr const wchar_t* kRunKey = LR"(SOFTWARE\Microsoft\Windows\CurrentVersion\Run)";
constexpr const wchar_t* kApprovedKey =
    LR"(SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run)";
constexpr const wchar_t* kValueName = L"Velmo Hub";

// First byte 2 means "enabled"; the rest is the time it was last switched off, none here.
constexpr std::array<BYTE, 12> kEnabledMark = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

void write_value(const wchar_t* key_path, DWORD type, const BYTE* data, DWORD size) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, key_path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return;
  }
  RegSetValueExW(key, kValueName, 0, type, data, size);
  RegCloseKey(key);
}

}  // namespace

void register_logon_start(const std::filesystem::path& executable) {
  const std::wstring command = executable.wstring() + L" ";
  // REG_SZ data includes its terminating NUL.
  write_value(kRunKey, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
              static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  write_value(kApprovedKey, REG_BINARY, kEnabledMark.data(),
              static_cast<DWORD>(kEnabledMark.size()));
}

}  // namespace platform
