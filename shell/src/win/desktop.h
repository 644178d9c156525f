#pragma once
// The desktop application on Win32 and WebView2: the message loop, the main window with its
// page, the bridge between page and native half, the tray. Everything here runs on the main
// (UI) thread except AppHandle::emit, which may be called from any thread.

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge_message.h"
#include "desktop_interface.h"
#include "desktop_state.h"
#include "fatal.h"
#include "states.h"
#include "supervisor.h"

namespace gui {

struct PageHost;  // the WebView2 side, page_host_win32.cpp

// A page request taken from a WebView2 event and answered later from the loop: WebView2 does not
// allow modal UI (a picker, a message box) inside its event handlers.
struct PendingRequest {
  nlohmann::json id;
  BridgeRequest request;
};

// The tray icon: wanted from build_tray on; added once the notification area took it. At logon
// the notification area may not be ready yet, so the add is tried again for a while, and again
// whenever the taskbar is created.
struct TrayIcon {
  bool wanted = false;
  bool added = false;
  int attempts = 0;
};

struct App : DesktopState {
  // Runs once when the loop is ready, after the main window exists. Throws on failure.
  std::function<void(App&)> setup;

  // A hidden top-level window that outlives the main window: it carries the exit request, the
  // events from other threads and the tray's notifications (including the taskbar's re-creation,
  // which message-only windows never hear).
  HWND host = nullptr;
  HWND main_window = nullptr;  // the window labelled "main"; null once it is gone
  PageHost* page_host = nullptr;
  std::deque<PendingRequest> pending;
  // The open picker, which an exit request closes; null when none is open.
  IUnknown* open_picker = nullptr;
  TrayIcon tray;
  HICON icon = nullptr;
  HICON tray_icon = nullptr;

  bool exit_handled = false;
  std::function<void()> on_exit;
};

// Takes the icon out of the notification area again, at exit.
void remove_tray(App& app);
// Ends the hub server's tree, then reports and ends the process with code 1.
[[noreturn]] void die(App& app, const std::string& message);

// Runs the exit handling once (logoff and shutdown end the process from inside the loop).
void run_exit_handling(App& app);

// Page host, page_host_win32.cpp.
void start_page_host(App& app);  // throws std::runtime_error when WebView2 cannot start at all
void resize_page_host(App& app);
// Makes the environment and the controller again after the browser process ended.
void restart_page_host(App& app);
void deliver_events(App& app);
// Answers the page requests taken so far, outside WebView2's event handlers.
void answer_pending_requests(App& app);
// Moves the keyboard focus into the page.
void focus_page(App& app);
void close_page_host(App& app);

// Closes an open picker, which then answers null (an exit request does not wait for it).
void close_open_picker(App& app);

// Tray retries and the icon's image, tray_win32.cpp.
void retry_tray(App& app);
void reload_tray_icon(App& app);

// Messages of the hidden host window.
inline constexpr UINT kExitMessage = WM_APP + 1;
inline constexpr UINT kEventsMessage = WM_APP + 2;
inline constexpr UINT kTrayMessage = WM_APP + 3;
inline constexpr UINT kRequestsMessage = WM_APP + 4;
// lParam: a std::string* with a fatal message from a WebView2 handler, shown from the loop.
inline constexpr UINT kFatalMessage = WM_APP + 5;
// The browser process ended: the page host is made again.
inline constexpr UINT kRestartPageMessage = WM_APP + 6;
// The host window's timer that tries the tray icon again.
inline constexpr UINT_PTR kTrayRetryTimer = 1;

// The class names, so that tests can find the windows.
inline constexpr const wchar_t* kMainWindowClass = L"VelmoHubMainWindow";
inline constexpr const wchar_t* kHostWindowClass = L"VelmoHubHost";

LRESULT CALLBACK main_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
LRESULT CALLBACK host_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
// Tray notifications and the taskbar's re-creation; answers true when it handled the message.
bool handle_tray_message(App& app, UINT msg, WPARAM wparam, LPARAM lparam);

}  // namespace gui
