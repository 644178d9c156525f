// The platform operations granted to the page, beside its four commands.

#include <limits>

#include "desktop.h"

namespace gui {
namespace {

const nlohmann::json* arg(const nlohmann::json& args, const char* name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

constexpr const char* kUnreadablePath =
    "El nombre de la carpeta o del archivo elegido tiene caracteres que no se pueden leer. "
    "Cámbialo o elige otro y vuelve a intentarlo.";

std::string missing(const char* name, const char* op) {
  return std::string("falta el argumento ") + name + " de " + op;
}

}  // namespace

void enable_opener(App& app) {
  app.table["plugin:opener|open_url"] = [](const nlohmann::json& args) {
    const nlohmann::json* url = arg(args, "url");
    if (url == nullptr || !url->is_string())
      return CommandResult::refused(missing("url", "open_url"));
    const std::string& text = url->get_ref<const std::string&>();
    if (!is_openable_url(text)) return CommandResult::refused("dirección no permitida: " + text);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
      std::string cause = error != nullptr ? error->message : "no se pudo abrir";
      g_clear_error(&error);
      return CommandResult::refused(cause);
    }
    return CommandResult::answered(nullptr);
  };
}

void enable_dialogs(App& app) {
  app.table["plugin:dialog|open"] = [&app](const nlohmann::json& args) {
    const nlohmann::json* directory = arg(args, "directory");
    const nlohmann::json* title = arg(args, "title");
    const nlohmann::json* filters = arg(args, "filters");
    bool folder = directory != nullptr && directory->is_boolean() && directory->get<bool>();
    std::string title_text =
        title != nullptr && title->is_string() ? title->get<std::string>() : "";
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title_text.c_str(), app.main_window != nullptr ? GTK_WINDOW(app.main_window) : nullptr,
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr);
    if (!folder && filters != nullptr && filters->is_array()) {
      for (const auto& f : *filters) {
        const nlohmann::json* name = arg(f, "name");
        const nlohmann::json* extensions = arg(f, "extensions");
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
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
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
  };
}

void enable_process(App& app) {
  app.table["plugin:process|exit"] = [&app](const nlohmann::json& args) {
    const nlohmann::json* code = arg(args, "code");
    if (code == nullptr || !code->is_number_integer()) {
      return CommandResult::refused(missing("code", "exit"));
    }
    auto value = code->get<long long>();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
      return CommandResult::refused("código de salida fuera de rango");
    }
    app.handle.request_exit(static_cast<int>(value));
    return CommandResult::answered(nullptr);
  };
}

void enable_events(App& app) {
  app.table["plugin:event|listen"] = [&app](const nlohmann::json& args) {
    return subscribe_event(app.subscriptions, args);
  };
  app.table["plugin:event|unlisten"] = [&app](const nlohmann::json& args) {
    return unsubscribe_event(app.subscriptions, args);
  };
}

}  // namespace gui
