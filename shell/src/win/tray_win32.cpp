// The tray icon and its two-item menu, through Shell_NotifyIconW. Any click on the icon (press
// or release, any button) does "show"; releasing the left or right button also opens the menu at
// the pointer. When Explorer restarts, the taskbar is re-created and the icon is added again.
//
// At logon, this program's usual start, the notification area may not be ready: the add fails.
// That is no reason to end the shell and the hub server with it. The add is tried again for a
// while; after that the shell runs without its icon until the taskbar announces itself.

#include "desktop.h"
// desktop.h brings windows.h, which the other Windows headers need first.
#include <shellapi.h>

#include <stdexcept>

#include "window_rules.h"

namespace gui {
namespace {

constexpr UINT kIconId = 1;
constexpr UINT kShowItem = 1;
constexpr UINT kQuitItem = 2;
// How often and how long the add is tried again when the notification area is not ready.
constexpr UINT kRetryMilliseconds = 500;
constexpr int kRetryAttempts = 120;

UINT taskbar_created() {
  static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

NOTIFYICONDATAW icon_data(App& app) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = app.host;
  data.uID = kIconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON;
  data.uCallbackMessage = kTrayMessage;
  data.hIcon = app.tray_icon != nullptr ? app.tray_icon : app.icon;
  return data;
}

bool add_icon(App& app) {
  NOTIFYICONDATAW data = icon_data(app);
  // A re-created taskbar may still hold the icon of before: take it out first.
  if (app.tray.added) Shell_NotifyIconW(NIM_DELETE, &data);
  app.tray.added = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  return app.tray.added;
}

void try_add(App& app) {
  if (!app.tray.wanted || add_icon(app)) {
    KillTimer(app.host, kTrayRetryTimer);
    return;
  }
  if (++app.tray.attempts >= kRetryAttempts) {
    // Given up for now; "TaskbarCreated" brings it back.
    KillTimer(app.host, kTrayRetryTimer);
    return;
  }
  SetTimer(app.host, kTrayRetryTimer, kRetryMilliseconds, nullptr);
}

void open_menu(App& app) {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  AppendMenuW(menu, MF_STRING, kShowItem, L"Mostrar Velmo Hub");
  AppendMenuW(menu, MF_STRING, kQuitItem, L"Salir");
  POINT at{};
  GetCursorPos(&at);
  // The menu closes when the person clicks elsewhere only if its owner is in the foreground.
  SetForegroundWindow(app.host);
  UINT chosen = static_cast<UINT>(TrackPopupMenuEx(
      menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, app.host, nullptr));
  PostMessageW(app.host, WM_NULL, 0, 0);
  DestroyMenu(menu);
  if (chosen == kShowItem) show_main_window(app);
  if (chosen == kQuitItem) app.handle.request_exit(0);
}

}  // namespace

void build_tray(App& app) {
  // The menu is built each time it opens; this checks once that it can be.
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) throw std::runtime_error("cannot create the tray menu");
  bool items = AppendMenuW(menu, MF_STRING, kShowItem, L"Mostrar Velmo Hub") != FALSE &&
               AppendMenuW(menu, MF_STRING, kQuitItem, L"Salir") != FALSE;
  DestroyMenu(menu);
  if (!items) throw std::runtime_error("cannot create the tray menu items");
  taskbar_created();
  app.tray.wanted = true;
  app.tray.attempts = 0;
  try_add(app);
}

void retry_tray(App& app) {
  try_add(app);
}

void reload_tray_icon(App& app) {
  // The small icon at the notification area's size for the current DPI.
  HICON icon = load_tray_icon(GetModuleHandleW(nullptr), 1);
  if (icon == nullptr) return;
  HICON old = app.tray_icon;
  app.tray_icon = icon;
  if (app.tray.added) {
    NOTIFYICONDATAW data = icon_data(app);
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }
  if (old != nullptr) DestroyIcon(old);
}

void remove_tray(App& app) {
  KillTimer(app.host, kTrayRetryTimer);
  // Deleted even when the add was never confirmed: a notification area that took the icon late
  // would otherwise keep a ghost of it until the pointer passes over it.
  if (app.tray.wanted || app.tray.added) {
    NOTIFYICONDATAW data = icon_data(app);
    Shell_NotifyIconW(NIM_DELETE, &data);
  }
  app.tray.wanted = false;
  app.tray.added = false;
}

bool handle_tray_message(App& app, UINT msg, WPARAM, LPARAM lparam) {
  if (msg == taskbar_created() && msg != 0) {
    // Explorer restarted, or the notification area became ready after all.
    if (app.tray.wanted) {
      app.tray.attempts = 0;
      try_add(app);
    }
    return true;
  }
  if (msg != kTrayMessage) return false;
  switch (static_cast<UINT>(lparam)) {
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
      show_main_window(app);
      break;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
      show_main_window(app);
      open_menu(app);
      break;
    default:
      break;
  }
  return true;
}

}  // namespace gui
