/*
 * Builds the page-facing commands as closures that check the JSON arguments and then pass the
 * checked values to a platform callback or shared object. A failed check gives a CommandResult
 * refusal with a Spanish message, and success answers null or whatever the callback returns. The
 * exit and event commands capture by reference, so the handle and subscriptions must outlive the
 * command table.
 */
#include "platform_commands.h"

#include <array>
#include <cctype>
#include <limits>
#include <utility>

namespace {

std::string missing(const char* name, const char* op) {
  return std::string("falta el argumento ") + name + " de " + op;
}

}  // namespace

const nlohmann::json* command_arg(const nlohmann::json& args, const char* name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

bool is_openable_url(std::string_view url) {
  static constexpr std::array<std::string_view, 4> kSchemes{"http://", "https://",
                                                            "mailto:", "tel:"};
  for (std::string_view scheme : kSchemes) {
    if (!url.starts_with(scheme)) continue;
    std::string_view rest = url.substr(scheme.size());
    if (rest.size() < 2) return false;
    unsigned char first = static_cast<unsigned char>(rest[0]);
    return std::isalnum(first) != 0 || first == '_';
  }
  return false;
}

Command open_url_command(std::function<std::optional<std::string>(const std::string& url)> open) {
  return [open = std::move(open)](const nlohmann::json& args) {
    const nlohmann::json* url = command_arg(args, "url");
    if (url == nullptr || !url->is_string()) {
      return CommandResult::refused(missing("url", "open_url"));
    }
    const std::string& text = url->get_ref<const std::string&>();
    if (!is_openable_url(text)) return CommandResult::refused("dirección no permitida: " + text);
    // A cause returned by the platform opener becomes the refusal text unchanged.
    if (auto cause = open(text)) return CommandResult::refused(*cause);
    return CommandResult::answered(nullptr);
  };
}

Command pick_command(std::function<CommandResult(const PickRequest&)> pick) {
  return [pick = std::move(pick)](const nlohmann::json& args) {
    const nlohmann::json* directory = command_arg(args, "directory");
    const nlohmann::json* title = command_arg(args, "title");
    const nlohmann::json* filters = command_arg(args, "filters");
    PickRequest request;
    // Anything other than a JSON true, including the string "true", asks for a file.
    request.folder = directory != nullptr && directory->is_boolean() && directory->get<bool>();
    if (title != nullptr && title->is_string()) request.title = title->get<std::string>();
    // The pointer aims into args, so it is valid only while pick runs.
    if (filters != nullptr && filters->is_array()) request.filters = filters;
    return pick(request);
  };
}

Command exit_command(const AppHandle& handle) {
  return [&handle](const nlohmann::json& args) {
    const nlohmann::json* code = command_arg(args, "code");
    // Floating values such as 1.0 are refused, like strings.
    if (code == nullptr || !code->is_number_integer()) {
      return CommandResult::refused(missing("code", "exit"));
    }
    auto value = code->get<long long>();
    // A value such as 2147483648 is refused here instead of wrapping when narrowed to int.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
      return CommandResult::refused("código de salida fuera de rango");
    }
    handle.request_exit(static_cast<int>(value));
    return CommandResult::answered(nullptr);
  };
}

void add_event_commands(CommandTable& table, EventSubscriptions& subscriptions) {
  table["plugin:event|listen"] = [&subscriptions](const nlohmann::json& args) {
    return subscribe_event(subscriptions, args);
  };
  table["plugin:event|unlisten"] = [&subscriptions](const nlohmann::json& args) {
    return unsubscribe_event(subscriptions, args);
  };
}
