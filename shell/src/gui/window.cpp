// The main window: its creation with the page, its steps of the setup hook and the tray's "show".

#include <cmath>

#include "desktop.h"
#include "platform/paths.h"
#include "shell_config.h"
#include "window_fit.h"

namespace gui {
namespace {

void on_window_destroyed(GtkWidget*, gpointer data) {
  App& app = *static_cast<App*>(data);
  app.main_window = nullptr;
  app.view = nullptr;
  // Closing the only window ends the shell, through the one exit request.
  app.handle.request_exit(0);
}

}  // namespace

void create_main_window(App& app) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, kMainWindowLabel);
  gtk_window_set_title(GTK_WINDOW(window), kMainWindowTitle);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(kWindowWidth),
                              static_cast<int>(kWindowHeight));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(kWindowMinWidth);
  hints.min_height = static_cast<int>(kWindowMinHeight);
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  try {
    std::string icon = (platform::resource_dir() / "icons" / "velmo-hub.png").string();
    gtk_window_set_icon_from_file(GTK_WINDOW(window), icon.c_str(), nullptr);
  } catch (const std::exception&) {
    // Without the installed icon the window shows the desktop's default one.
  }

  WebKitWebView* view = create_page_view(app);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), &app);

  app.main_window = window;
  app.view = view;
  webkit_web_view_load_uri(view, kStartPage);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

void fit_main_window(App& app) {
  if (app.main_window == nullptr) return;
  GdkWindow* surface = gtk_widget_get_window(app.main_window);
  GdkDisplay* display = gtk_widget_get_display(app.main_window);
  if (surface == nullptr || display == nullptr) return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, surface);
  if (monitor == nullptr) return;
  // GDK reports the monitor in logical pixels: the whole screen, not the work area.
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  int scale = gdk_monitor_get_scale_factor(monitor);
  if (area.width <= 0 || area.height <= 0 || scale <= 0) return;
  WindowSize size = fit_window(double(area.width) * scale, double(area.height) * scale, scale);
  int width = static_cast<int>(std::lround(size.width));
  int height = static_cast<int>(std::lround(size.height));
  gtk_window_resize(GTK_WINDOW(app.main_window), width, height);
  gtk_window_move(GTK_WINDOW(app.main_window), area.x + (area.width - width) / 2,
                  area.y + (area.height - height) / 2);
}

void show_main_window(App& app) {
  if (app.main_window == nullptr) return;
  gtk_widget_show(app.main_window);
  GdkWindow* surface = gtk_widget_get_window(app.main_window);
  if (surface == nullptr) return;
  // Focus only: a minimized window stays minimized, so nothing here restores it.
  if ((gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0) return;
  gdk_window_raise(surface);
  gdk_window_focus(surface, gtk_get_current_event_time());
}

}  // namespace gui
