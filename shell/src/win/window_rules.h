#pragma once
// The decisions of the Win32 window layer that Wine cannot show on screen, kept apart from the
// calls that act on them: what the opener hands to the shell, which title bar a theme asks for,
// which messages bring a new tray icon image, and which icon image the tray gets. The window
// layer calls exactly these; the tests call them too.

#include <windows.h>

#include <optional>
#include <string>

namespace gui {

// What ShellExecuteExW is given to open an address in the default browser or mail program.
struct ShellOpen {
  std::wstring verb;
  std::wstring file;
  ULONG mask = 0;
  int show = 0;
};

// The launch for an address the opener rule allows; nothing for anything else. ShellExecute runs
// programs and opens files and shares as readily as it opens web pages, so a path or a scheme
// outside the rule never reaches it, whoever asked.
std::optional<ShellOpen> shell_open_for(const std::string& url);

// DWMWA_USE_IMMERSIVE_DARK_MODE, which older SDK headers do not name.
inline constexpr DWORD kImmersiveDarkModeAttribute = 20;

// The person's "AppsUseLightTheme" choice, or nothing when it was never made (older systems,
// fresh profiles).
std::optional<DWORD> apps_use_light_theme();
// The value for kImmersiveDarkModeAttribute: dark only when apps were explicitly set to dark.
BOOL dark_title_bar(std::optional<DWORD> apps_use_light_theme);
// A WM_SETTINGCHANGE that announces a new light or dark choice.
bool is_theme_change(UINT msg, LPARAM lparam);

// Messages after which the tray's icon image is loaded again: the notification area's icon size
// follows the DPI of the display.
bool reloads_tray_icon(UINT msg);
// The small icon image of resource `id`, at the notification area's size for the current DPI;
// null when it cannot be loaded.
HICON load_tray_icon(HINSTANCE instance, int id);

}  // namespace gui
