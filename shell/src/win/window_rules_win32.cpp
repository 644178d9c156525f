#include "window_rules.h"
// window_rules.h brings windows.h, which the other Windows headers need first.
#include <commctrl.h>
#include <shellapi.h>

#include <string_view>

#include "platform_commands.h"
#include "wide_text.h"

namespace gui {

std::optional<ShellOpen> shell_open_for(const std::string& url) {
  if (!is_openable_url(url)) return std::nullopt;
  ShellOpen open;
  // The explicit verb: a null verb takes the class's default, which need not be "open".
  open.verb = L"open";
  open.file = platform::win32::widen(url);
  // Synchronous, so the answer reports a real failure; no error box of the shell's own, since
  // the page shows the failure.
  open.mask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  open.show = SW_SHOWNORMAL;
  return open;
}

std::optional<DWORD> apps_use_light_theme() {
  DWORD light = 1;
  DWORD size = sizeof light;
  if (RegGetValueW(
          HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
          L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return light;
}

BOOL dark_title_bar(std::optional<DWORD> light) {
  return light.has_value() && *light == 0 ? TRUE : FALSE;
}

bool is_theme_change(UINT msg, LPARAM lparam) {
  return msg == WM_SETTINGCHANGE && lparam != 0 &&
         std::wstring_view(reinterpret_cast<const wchar_t*>(lparam)) == L"ImmersiveColorSet";
}

bool reloads_tray_icon(UINT msg) {
  return msg == WM_DPICHANGED || msg == WM_DISPLAYCHANGE;
}

HICON load_tray_icon(HINSTANCE instance, int id) {
  // LIM_SMALL is the notification area's size (SM_CXSMICON at the current DPI), drawn from the
  // icon group's best image rather than the large one shrunk.
  HICON icon = nullptr;
  if (FAILED(LoadIconMetric(instance, MAKEINTRESOURCEW(id), LIM_SMALL, &icon))) return nullptr;
  return icon;
}

}  // namespace gui
