#include "desktop.h"

#include <cstdio>
#include <cstdlib>

#include "gui/config.h"
#include "platform/paths.h"

namespace gui {
namespace {

gboolean drain_events(gpointer data) {
  App& app = *static_cast<App*>(data);
  std::deque<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard lock(app.events_lock);
    batch.swap(app.events);
    app.events_scheduled = false;
  }
  for (const auto& [event, payload] : batch) {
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
  return G_SOURCE_REMOVE;
}

gboolean ready(gpointer data) {
  App& app = *static_cast<App*>(data);
  try {
    create_main_window(app);
    app.setup(app);
  } catch (const FatalError& e) {
    report_fatal(e.what());
    end_agent_on_exit(*app.agent);
    std::exit(1);
  } catch (const std::exception& e) {
    report_fatal(std::string("Failed to setup app: ") + e.what());
    // Start-up is abandoned: the hub server the hook may have started goes with it.
    end_agent_on_exit(*app.agent);
    std::exit(1);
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
  app.handle.emit = [self](const std::string& event, const std::string& payload) {
    nlohmann::json parsed = nlohmann::json::parse(payload, nullptr, false);
    if (parsed.is_discarded()) return;
    std::lock_guard lock(self->events_lock);
    self->events.emplace_back(event, parsed.dump());
    if (!self->events_scheduled) {
      self->events_scheduled = true;
      g_idle_add(drain_events, self);
    }
  };
  app.handle.resource_dir = [] { return platform::resource_dir(); };
  app.handle.request_exit = [self](int code) {
    // Through the loop, so a request made inside a command is granted after its answer.
    g_idle_add(grant_exit, new ExitRequest{self, code});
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
