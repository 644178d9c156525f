#pragma once
// The desktop application on GTK 3 and WebKitGTK: the main loop, the main window with its page,
// the bridge between page and native half, the tray. Everything here runs on the main thread
// except AppHandle::emit, which may be called from any thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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

struct App : DesktopState {
  // Runs once when the loop is ready, after the main window exists. Throws on failure.
  std::function<void(App&)> setup;

  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  GtkWidget* main_window = nullptr;  // the window labelled "main"; null once it is gone
  WebKitWebView* view = nullptr;
  GObject* tray = nullptr;
};

// Creates the application: GTK and the application handle. Answers false with the cause when
// there is no display to show the shell on.
bool create_application(App& app, std::string& error);

// Platform facilities the page is granted, enabled in the entry in this order.
void enable_logon_start(App& app);
void enable_opener(App& app);
void enable_dialogs(App& app);
void enable_process(App& app);
// Event subscription, which every page that listens needs.
void enable_events(App& app);

// Builds the page host from the configuration: the page scheme, the bridge and its secret.
// Answers false with the cause when it cannot be built.
bool build_application(App& app, const PageBundle& page, std::string& error);

// Runs the event loop: creates the main window, runs the setup hook, serves events until an exit
// request, then runs `on_exit` (the final exit event) once. Answers the request's exit code.
int run_application(App& app, const std::function<void()>& on_exit);

// Window and tray steps of the setup hook.
void create_main_window(App& app);
void fit_main_window(App& app);
void show_main_window(App& app);
void build_tray(App& app);  // throws std::runtime_error

// Reports a fatal start-up failure on standard error and, where a display is open, in a message
// dialog. Does not end the process.
void report_fatal(const std::string& message);

// Handles a page message: permission check, secret, dispatch. Exposed for the bridge's signal.
void handle_bridge_message(App& app, WebKitUserContentManager* manager, JSCValue* message,
                           WebKitScriptMessageReply* reply);

}  // namespace gui
