// The tray icon and its two-item menu, through Shell_NotifyIconW. Any click on the icon (press
// or release, any button) does "show"; releasing the left or right button also opens the menu at
// the pointer. When Explorer restarts, the taskbar is re-created and the icon is added again.

#include "desktop.h"
// desktop.h brings windows.h, which the other Windows headers need first.
#include <shellapi.h>

#include <stdexcept>

namespace gui {
namespace {

constexpr UINT kIconId = 1;
constexpr UINT kShowItem = 1;
constexpr UINT kQuitItem = 2;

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
  data.hIcon = app.icon;
  return data;
}

bool add_icon(App& app) {
  NOTIFYICONDATAW data = icon_data(app);
  return Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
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
  if (!add_icon(app)) throw std::runtime_error("cannot create the tray icon");
  app.tray_added = true;
}

void remove_tray(App& app) {
  if (!app.tray_added) return;
  NOTIFYICONDATAW data = icon_data(app);
  Shell_NotifyIconW(NIM_DELETE, &data);
  app.tray_added = false;
}

bool handle_tray_message(App& app, UINT msg, WPARAM, LPARAM lparam) {
  if (msg == taskbar_created() && msg != 0) {
    if (app.tray_added) add_icon(app);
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
