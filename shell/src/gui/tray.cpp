// The tray icon and its two-item menu. Ayatana AppIndicator shows it through a StatusNotifier
// host, or as an XEmbed icon where none runs. Neither reports clicks on the icon itself: the
// left and right buttons open the menu, and the middle button is bound to "show".

#include <libayatana-appindicator/app-indicator.h>

#include <stdexcept>

#include "desktop.h"
#include "platform/paths.h"
#include "shell_config.h"

namespace gui {
namespace {

void on_show(GtkMenuItem*, gpointer data) {
  show_main_window(*static_cast<App*>(data));
}
void on_quit(GtkMenuItem*, gpointer data) {
  static_cast<App*>(data)->handle.request_exit(0);
}

}  // namespace

void build_tray(App& app) {
  GtkWidget* show = gtk_menu_item_new_with_label("Mostrar Velmo Hub");
  if (show == nullptr) throw std::runtime_error("cannot create the tray menu item \"show\"");
  GtkWidget* quit = gtk_menu_item_new_with_label("Salir");
  if (quit == nullptr) throw std::runtime_error("cannot create the tray menu item \"quit\"");
  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) throw std::runtime_error("cannot create the tray menu");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  g_signal_connect(show, "activate", G_CALLBACK(on_show), &app);
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit), &app);
  gtk_widget_show_all(menu);

  AppIndicator* indicator =
      app_indicator_new(kIdentifier, kProgramName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) throw std::runtime_error("cannot create the tray icon");
  try {
    std::string icons = (platform::resource_dir() / "icons").string();
    app_indicator_set_icon_theme_path(indicator, icons.c_str());
  } catch (const std::exception&) {
    // The icon then shows whatever the desktop shows for an icon without an image.
  }
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(indicator, show);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  app.tray = G_OBJECT(indicator);
}

}  // namespace gui
