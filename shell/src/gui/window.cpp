// The main window's steps of the setup hook and the tray's "show".

#include <cmath>

#include "desktop.h"
#include "window_fit.h"

namespace gui {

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
