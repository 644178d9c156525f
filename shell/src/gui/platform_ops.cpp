// The platform operations granted to the page, beside its four commands: the default browser
// through GIO, the GTK file chooser, the process exit and event subscriptions.

#include "desktop.h"
#include "platform_commands.h"

namespace gui {
namespace {

constexpr const char* kUnreadablePath =
    "El nombre de la carpeta o del archivo elegido tiene caracteres que no se pueden leer. "
    "Cámbialo o elige otro y vuelve a intentarlo.";

}  // namespace

void enable_opener(App& app) {
  app.table["plugin:opener|open_url"] =
      open_url_command([](const std::string& url) -> std::optional<std::string> {
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return std::nullopt;
        std::string cause = error != nullptr ? error->message : "no se pudo abrir";
        g_clear_error(&error);
        return cause;
      });
}

void enable_dialogs(App& app) {
  app.table["plugin:dialog|open"] = pick_command([&app](const PickRequest& request) {
    // The shell is on its way out: no new picker to wait on.
    if (app.exit_requested) return CommandResult::answered(nullptr);
    bool folder = request.folder;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        request.title.c_str(), app.main_window != nullptr ? GTK_WINDOW(app.main_window) : nullptr,
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr);
    if (!folder && request.filters != nullptr) {
      for (const auto& f : *request.filters) {
        const nlohmann::json* name = command_arg(f, "name");
        const nlohmann::json* extensions = command_arg(f, "extensions");
        if (extensions == nullptr || !extensions->is_array()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        if (name != nullptr && name->is_string()) {
          gtk_file_filter_set_name(filter, name->get_ref<const std::string&>().c_str());
        }
        for (const auto& ext : *extensions) {
          if (!ext.is_string()) continue;
          // Extensions match without regard to letter case, as on the product's platform.
          std::string pattern = "*.";
          for (char c : ext.get<std::string>()) {
            if (g_ascii_isalpha(c)) {
              pattern += '[';
              pattern += g_ascii_tolower(c);
              pattern += g_ascii_toupper(c);
              pattern += ']';
            } else {
              pattern += c;
            }
          }
          gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
      }
    }
    nlohmann::json answer = nullptr;
    bool readable = true;
    app.open_picker = GTK_NATIVE_DIALOG(chooser);
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
    app.open_picker = nullptr;
    // A picker closed by an exit request answers null whatever it showed.
    if (response == GTK_RESPONSE_ACCEPT && !app.exit_requested) {
      char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
      // File names are bytes: a folder named in another encoding (Latin-1 on an old USB stick)
      // has no text form the page could be given and hand back unchanged.
      if (path != nullptr && !g_utf8_validate(path, -1, nullptr)) readable = false;
      if (path != nullptr && readable) answer = path;
      g_free(path);
    }
    g_object_unref(chooser);
    if (!readable) return CommandResult::refused(kUnreadablePath);
    return CommandResult::answered(answer);
  });
}

void enable_process(App& app) {
  app.table["plugin:process|exit"] = exit_command(app.handle);
}

void enable_events(App& app) {
  add_event_commands(app.table, app.subscriptions);
}

}  // namespace gui
