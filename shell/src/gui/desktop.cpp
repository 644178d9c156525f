#include "desktop.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/paths.h"
#include "shell_config.h"

namespace gui {
namespace {

gboolean drain_events(gpointer data) {
  App& app = *static_cast<App*>(data);
  for (const auto& [event, payload] : app.events.take()) {
    if (app.view == nullptr || !has_subscription(app.subscriptions, event)) continue;
    // Both parts go through the JSON writer, so nothing in them can change the script.
    std::string script = "window.__velmoDispatch && window.__velmoDispatch(" +
                         nlohmann::json(event).dump() + ", " + payload + ");";
    webkit_web_view_evaluate_javascript(app.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

struct ExitRequest {
  App* app;
  int code;
};

gboolean grant_exit(gpointer data) {
  std::unique_ptr<ExitRequest> request(static_cast<ExitRequest*>(data));
  App& app = *request->app;
  if (app.exit_requested) return G_SOURCE_REMOVE;
  app.exit_requested = true;
  app.exit_code = request->code;
  gtk_main_quit();
  // A picker runs a loop of its own, which gtk_main_quit does not end: closed, it answers null
  // to the page and the loop below it can finish.
  if (app.open_picker != nullptr) gtk_native_dialog_hide(app.open_picker);
  return G_SOURCE_REMOVE;
}

// Logout, `kill` and a closed terminal end the shell as "Salir" does, so the exit handling ends
// the hub server's tree instead of the signal ending the process around it.
gboolean on_end_signal(gpointer data) {
  static_cast<App*>(data)->handle.request_exit(0);
  return G_SOURCE_CONTINUE;
}

// Xlib gives its display-loss handler no user data.
App* app_of_display = nullptr;

// The display is gone (the X server ended, the session was closed). GTK cannot run its loop any
// further and Xlib ends the process when this returns, so the exit handling runs here and the
// shell ends as "Salir" would.
int on_display_lost(Display*) {
  try {
    if (app_of_display != nullptr) end_agent_on_exit(*app_of_display->agent);
  } catch (const std::exception&) {
    // Nothing may leave an Xlib callback; the process ends below all the same.
  }
  std::fflush(nullptr);
  _exit(0);
}

gboolean ready(gpointer data) {
  App& app = *static_cast<App*>(data);
  try {
    create_main_window(app);
    app.setup(app);
  } catch (const FatalError& e) {
    die(app, e.what());
  } catch (const std::exception& e) {
    // Start-up is abandoned: the hub server the hook may have started goes with it.
    die(app, std::string("Failed to setup app: ") + e.what());
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

bool create_application(App& app, std::string& error) {
  g_set_prgname(kProgramName);
  if (!gtk_init_check(nullptr, nullptr)) {
    error = "cannot open a display";
    return false;
  }
  App* self = &app;
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    // A hang-up ignored at start stays ignored: that is what nohup asks for.
    struct sigaction current {};
    if (signal_number == SIGHUP && sigaction(SIGHUP, nullptr, &current) == 0 &&
        current.sa_handler == SIG_IGN) {
      continue;
    }
    // Above the page's own traffic, which could otherwise hold an exit back for as long as it
    // lasts.
    g_unix_signal_add_full(G_PRIORITY_HIGH, signal_number, on_end_signal, self, nullptr);
  }
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    app_of_display = self;
    XSetIOErrorHandler(on_display_lost);
  }
  app.handle.emit = [self](const std::string& event, const std::string& payload) {
    self->events.push(event, payload, [self] {
      // Not at idle priority: a busy page would hold its own events back.
      g_idle_add_full(G_PRIORITY_DEFAULT, drain_events, self, nullptr);
      return true;
    });
  };
  app.handle.resource_dir = [] { return platform::resource_dir(); };
  app.handle.request_exit = [self](int code) {
    // Through the loop, so a request made inside a command is granted after its answer; ahead of
    // everything else waiting there, so that a flood of page messages cannot hold it back.
    g_idle_add_full(G_PRIORITY_HIGH, grant_exit, new ExitRequest{self, code}, nullptr);
  };
  return true;
}

void enable_logon_start(App&) {
  // The native half writes the entry itself (setup hook); the page is granted nothing of it.
}

int run_application(App& app, const std::function<void()>& on_exit) {
  g_idle_add(ready, &app);
  gtk_main();
  // The final exit event: delivered once, on the main thread, after the request was granted.
  on_exit();
  return app.exit_code;
}

void report_fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  if (gdk_display_get_default() == nullptr) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), kProductName);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace gui
