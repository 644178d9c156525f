#include "desktop.h"
// desktop.h brings windows.h, which the other Windows headers need first.
#include <objbase.h>

#include <cstdio>
#include <cstdlib>

#include "page_host_core.h"
#include "platform/paths.h"
#include "shell_config.h"
#include "wide_text.h"
#include "window_rules.h"

namespace gui {
namespace {

App* g_app = nullptr;

void grant_exit(App& app, int code) {
  if (app.exit_requested) return;
  app.exit_requested = true;
  app.exit_code = code;
  // An open picker runs a loop of its own, which would keep the shell (and the hub server's
  // tree) running until the person closed it: it is closed and answers null.
  close_open_picker(app);
  PostQuitMessage(code);
}

void ready(App& app) {
  try {
    create_main_window(app);
    app.setup(app);
  } catch (const FatalError& e) {
    die(app, e.what());
  } catch (const std::exception& e) {
    // Start-up is abandoned: the hub server the hook may have started goes with it.
    die(app, std::string("Failed to setup app: ") + e.what());
  }
}

// Per-monitor DPI awareness is set here rather than in the manifest, which declares only the
// common controls. Windows 10 1703, the oldest system the shell runs on, knows the V2 context.
void set_dpi_awareness() {
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
}

}  // namespace

LRESULT CALLBACK host_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  App* app = g_app;
  if (app == nullptr) return DefWindowProcW(hwnd, msg, wparam, lparam);
  switch (msg) {
    case kExitMessage:
      grant_exit(*app, static_cast<int>(static_cast<INT_PTR>(wparam)));
      return 0;
    case kEventsMessage:
      deliver_events(*app);
      return 0;
    case kRequestsMessage:
      answer_pending_requests(*app);
      return 0;
    case kFatalMessage: {
      std::unique_ptr<std::string> message(reinterpret_cast<std::string*>(lparam));
      die(*app, *message);
    }
    case kRestartPageMessage:
      restart_page_host(*app);
      return 0;
    case WM_TIMER:
      if (wparam == kTrayRetryTimer) retry_tray(*app);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The session ends and the process with it once this returns: the exit handling runs
      // now, like every other way out.
      if (wparam != FALSE) {
        app->exit_requested = true;
        app->exit_code = 0;
        run_exit_handling(*app);
        ExitProcess(0);
      }
      return 0;
    default:
      break;
  }
  if (reloads_tray_icon(msg)) reload_tray_icon(*app);
  if (handle_tray_message(*app, msg, wparam, lparam)) return 0;
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

bool create_application(App& app, std::string& error) {
  g_app = &app;
  set_dpi_awareness();
  // WebView2 and the file dialogs live in a single-threaded apartment on this thread.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {
    error = "cannot initialise COM";
    return false;
  }
  HINSTANCE instance = GetModuleHandleW(nullptr);
  app.icon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  reload_tray_icon(app);

  WNDCLASSEXW host{};
  host.cbSize = sizeof host;
  host.lpfnWndProc = host_window_proc;
  host.hInstance = instance;
  host.lpszClassName = kHostWindowClass;
  WNDCLASSEXW main{};
  main.cbSize = sizeof main;
  main.style = CS_HREDRAW | CS_VREDRAW;
  main.lpfnWndProc = main_window_proc;
  main.hInstance = instance;
  main.hIcon = app.icon;
  main.hIconSm = app.icon;
  main.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  main.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  main.lpszClassName = kMainWindowClass;
  if (RegisterClassExW(&host) == 0 || RegisterClassExW(&main) == 0) {
    error = "cannot register the window classes";
    return false;
  }
  // Never shown; a top-level window so that it hears the taskbar's broadcasts.
  app.host = CreateWindowExW(WS_EX_TOOLWINDOW, kHostWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                             nullptr, instance, nullptr);
  if (app.host == nullptr) {
    error = "cannot create the application's window";
    return false;
  }

  App* self = &app;
  app.handle.emit = [self](const std::string& event, const std::string& payload) {
    self->events.push(event, payload,
                      [self] { return PostMessageW(self->host, kEventsMessage, 0, 0) != FALSE; });
  };
  app.handle.resource_dir = [] { return platform::resource_dir(); };
  app.handle.request_exit = [self](int code) {
    // Through the loop, so a request made inside a command is granted after its answer.
    if (!PostMessageW(self->host, kExitMessage, static_cast<WPARAM>(static_cast<INT_PTR>(code)),
                      0)) {
      // The loop can no longer take it: clean up and end at once, without the exit handling.
      std::fflush(nullptr);
      ExitProcess(static_cast<UINT>(code));
    }
  };
  return true;
}

void enable_logon_start(App&) {
  // The native half writes the entry itself (setup hook); the page is granted nothing of it.
}

void run_exit_handling(App& app) {
  if (app.exit_handled) return;
  app.exit_handled = true;
  if (app.on_exit) app.on_exit();
  remove_tray(app);
}

int run_application(App& app, const std::function<void()>& on_exit) {
  app.on_exit = on_exit;
  ready(app);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The final exit event: delivered once, on the main thread, after the request was granted.
  run_exit_handling(app);
  close_page_host(app);
  return app.exit_code;
}

void report_fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::wstring text = platform::win32::widen(message);
  std::wstring title = platform::win32::widen(kProductName);
  MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

void die(App& app, const std::string& message) {
  run_fatal_sequence({[&app] {
                        if (app.agent) end_agent_on_exit(*app.agent);
                      },
                      [&app] {
                        remove_tray(app);
                        // A blank window behind the message tells the person nothing.
                        if (app.main_window != nullptr) ShowWindow(app.main_window, SW_HIDE);
                      },
                      [](const std::string& text) { report_fatal(text); },
                      [](int code) {
                        std::fflush(nullptr);
                        std::exit(code);
                      }},
                     message);
}

}  // namespace gui
