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

#include "desktop_interface.h"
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
  // The picker the page is waiting on, while one is open: an exit request closes it.
  GtkNativeDialog* open_picker = nullptr;
};

// Ends the hub server's tree, reports the message and ends the process with code 1.
[[noreturn]] void die(App& app, const std::string& message);

// A web view on the page's context and bridge, kept at the page's origin; not yet loading.
WebKitWebView* create_page_view(App& app);

// Handles a page message: permission check, secret, dispatch. Exposed for the bridge's signal.
void handle_bridge_message(App& app, WebKitUserContentManager* manager, JSCValue* message,
                           WebKitScriptMessageReply* reply);

}  // namespace gui
