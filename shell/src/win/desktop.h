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

// Creates the application: DPI awareness, COM, the window classes and the application handle.
bool create_application(App& app, std::string& error);

// Platform facilities the page is granted, enabled in the entry in this order.
void enable_logon_start(App& app);
void enable_opener(App& app);
void enable_dialogs(App& app);
void enable_process(App& app);
void enable_events(App& app);

// Builds the page host from the configuration: the bridge secret and the WebView2 loader.
bool build_application(App& app, const PageBundle& page, std::string& error);

// Runs the message loop: creates the main window, runs the setup hook, serves messages until an
// exit request, then runs `on_exit` (the final exit event) once. Answers the request's exit code.
int run_application(App& app, const std::function<void()>& on_exit);

// Window and tray steps of the setup hook.
void create_main_window(App& app);  // throws std::runtime_error
void fit_main_window(App& app);
void show_main_window(App& app);
void build_tray(App& app);  // throws std::runtime_error
void remove_tray(App& app);

// Reports a fatal start-up failure on standard error and in a message box. Does not end the
// process.
void report_fatal(const std::string& message);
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
