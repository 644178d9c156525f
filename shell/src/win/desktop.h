#pragma once
// The desktop application on Win32 and WebView2: the message loop, the main window with its
// page, the bridge between page and native half, the tray. Everything here runs on the main
// (UI) thread except AppHandle::emit, which may be called from any thread.

#include <windows.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "desktop_interface.h"
#include "desktop_state.h"
#include "fatal.h"
#include "states.h"
#include "supervisor.h"

namespace gui {

struct PageHost;  // the WebView2 side, page_host_win32.cpp

struct App : DesktopState {
  // Runs once when the loop is ready, after the main window exists. Throws on failure.
  std::function<void(App&)> setup;

  // A hidden top-level window that outlives the main window: it carries the exit request, the
  // events from other threads and the tray's notifications (including the taskbar's re-creation,
  // which message-only windows never hear).
  HWND host = nullptr;
  HWND main_window = nullptr;  // the window labelled "main"; null once it is gone
  PageHost* page_host = nullptr;
  bool tray_added = false;
  HICON icon = nullptr;

  bool exit_handled = false;
  std::function<void()> on_exit;
};

// Takes the icon out of the notification area again, at exit.
void remove_tray(App& app);
// Reports, ends the hub server's tree and ends the process with code 1.
[[noreturn]] void die(App& app, const std::string& message);

// Runs the exit handling once (logoff and shutdown end the process from inside the loop).
void run_exit_handling(App& app);

// Page host, page_host_win32.cpp.
void start_page_host(App& app);  // throws std::runtime_error when WebView2 cannot start at all
void resize_page_host(App& app);
void deliver_events(App& app);
void close_page_host(App& app);

// Messages of the hidden host window.
inline constexpr UINT kExitMessage = WM_APP + 1;
inline constexpr UINT kEventsMessage = WM_APP + 2;
inline constexpr UINT kTrayMessage = WM_APP + 3;

// The class names, so that tests can find the windows.
inline constexpr const wchar_t* kMainWindowClass = L"VelmoHubMainWindow";
inline constexpr const wchar_t* kHostWindowClass = L"VelmoHubHost";

LRESULT CALLBACK main_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
LRESULT CALLBACK host_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
// Tray notifications and the taskbar's re-creation; answers true when it handled the message.
bool handle_tray_message(App& app, UINT msg, WPARAM wparam, LPARAM lparam);

}  // namespace gui
