// The main window: creation at its configured logical size, its minimum size at the window's
// DPI, fitting to its monitor at start, "show", and closing as one exit request.

#include "desktop.h"
// desktop.h brings windows.h, which the other Windows headers need first.
#include <dwmapi.h>

#include <cmath>
#include <stdexcept>

#include "shell_config.h"
#include "wide_text.h"
#include "window_fit.h"
#include "window_rules.h"

namespace gui {
namespace {

constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kExStyle = 0;

UINT dpi_of(HWND hwnd) {
  UINT dpi = GetDpiForWindow(hwnd);
  return dpi == 0 ? USER_DEFAULT_SCREEN_DPI : dpi;
}

int to_physical(double logical, UINT dpi) {
  return static_cast<int>(std::lround(logical * dpi / USER_DEFAULT_SCREEN_DPI));
}

// The outer size that gives an inner (client) size of that many logical pixels at that DPI.
SIZE outer_size(double width, double height, UINT dpi) {
  RECT r{0, 0, to_physical(width, dpi), to_physical(height, dpi)};
  AdjustWindowRectExForDpi(&r, kStyle, FALSE, kExStyle, dpi);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

// The title bar is dark when the person chose the dark mode for apps.
void follow_dark_mode(HWND hwnd) {
  BOOL dark = dark_title_bar(apps_use_light_theme());
  DwmSetWindowAttribute(hwnd, kImmersiveDarkModeAttribute, &dark, sizeof dark);
}

}  // namespace

LRESULT CALLBACK main_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* app = reinterpret_cast<App*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_NCCREATE: {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      break;
    }
    case WM_GETMINMAXINFO: {
      SIZE min = outer_size(kWindowMinWidth, kWindowMinHeight, dpi_of(hwnd));
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      info->ptMinTrackSize = POINT{min.cx, min.cy};
      return 0;
    }
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale: keep the logical size, as Windows suggests.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      if (app != nullptr) reload_tray_icon(*app);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (app != nullptr) resize_page_host(*app);
      return 0;
    case WM_SETFOCUS:
      // Keys go to the page, not to the empty host window: after start and after every
      // Alt+Tab back.
      if (app != nullptr) focus_page(*app);
      return 0;
    case WM_ACTIVATE:
      if (app != nullptr && LOWORD(wparam) != WA_INACTIVE) focus_page(*app);
      break;
    case WM_SETTINGCHANGE:
      if (is_theme_change(msg, lparam)) follow_dark_mode(hwnd);
      break;
    case WM_QUERYENDSESSION:
    case WM_ENDSESSION:
      // The application's hidden window does the exit handling for both.
      return app != nullptr ? SendMessageW(app->host, msg, wparam, lparam) : TRUE;
    case WM_DESTROY:
      if (app != nullptr) {
        close_page_host(*app);
        app->main_window = nullptr;
        // Closing the only window ends the shell, through the one exit request.
        app->handle.request_exit(0);
      }
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

void create_main_window(App& app) {
  // Sized for the primary monitor's DPI first; the window's own DPI is known once it exists.
  UINT system_dpi = GetDpiForSystem();
  SIZE size = outer_size(kWindowWidth, kWindowHeight, system_dpi);
  std::wstring title = platform::win32::widen(kMainWindowTitle);
  HWND hwnd = CreateWindowExW(kExStyle, kMainWindowClass, title.c_str(), kStyle, CW_USEDEFAULT,
                              CW_USEDEFAULT, size.cx, size.cy, nullptr, nullptr,
                              GetModuleHandleW(nullptr), &app);
  if (hwnd == nullptr) {
    throw std::runtime_error("cannot create the main window: error " +
                             std::to_string(GetLastError()));
  }
  app.main_window = hwnd;
  follow_dark_mode(hwnd);
  UINT dpi = dpi_of(hwnd);
  if (dpi != system_dpi) {
    SIZE own = outer_size(kWindowWidth, kWindowHeight, dpi);
    SetWindowPos(hwnd, nullptr, 0, 0, own.cx, own.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  ShowWindow(hwnd, SW_SHOWNORMAL);
  UpdateWindow(hwnd);
  SetForegroundWindow(hwnd);
  start_page_host(app);
}

void fit_main_window(App& app) {
  HWND hwnd = app.main_window;
  if (hwnd == nullptr) return;
  HMONITOR monitor = MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST);
  if (monitor == nullptr) return;
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(monitor, &info)) return;
  // The whole screen, not the work area without the taskbar.
  const RECT& screen = info.rcMonitor;
  UINT dpi = dpi_of(hwnd);
  double scale = static_cast<double>(dpi) / USER_DEFAULT_SCREEN_DPI;
  WindowSize fitted = fit_window(screen.right - screen.left, screen.bottom - screen.top, scale);
  SIZE outer = outer_size(fitted.width, fitted.height, dpi);
  SetWindowPos(hwnd, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // Centred from the size the window really has, whether or not the resize was granted.
  RECT now{};
  if (!GetWindowRect(hwnd, &now)) return;
  int width = now.right - now.left;
  int height = now.bottom - now.top;
  int x = screen.left + (screen.right - screen.left - width) / 2;
  int y = screen.top + (screen.bottom - screen.top - height) / 2;
  SetWindowPos(hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void show_main_window(App& app) {
  HWND hwnd = app.main_window;
  if (hwnd == nullptr) return;
  // Focus only: a minimized window stays minimized, so nothing here restores it.
  if (IsIconic(hwnd)) return;
  ShowWindow(hwnd, SW_SHOWNA);
  SetForegroundWindow(hwnd);
}

}  // namespace gui
