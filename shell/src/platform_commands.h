#pragma once
// The platform operations granted to the page, as far as they are the same on every platform:
// the checks of the page's arguments and the answers. Each window layer supplies only what the
// operation does on its own system (launching a URL, showing a picker).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app.h"
#include "commands.h"
#include "event_subscriptions.h"

// A picker as the page asks for it: a folder or a file, with a title and, for files, the page's
// filters ([{ name, extensions: [..] }], left as the page sent them; malformed ones are skipped).
struct PickRequest {
  bool folder = false;
  std::string title;
  const nlohmann::json* filters = nullptr;  // null when the page sent none
};

// The named member of an argument object, or null when args is not an object or lacks it.
const nlohmann::json* command_arg(const nlohmann::json& args, const char* name);

// The opener rule for the default browser: "http://", "https://", "mailto:" or "tel:", then a
// letter, digit or underscore, then at least one more character.
bool is_openable_url(std::string_view url);

// "plugin:opener|open_url": only URLs that pass is_openable_url reach `open`, which answers the
// cause of a failure or nothing.
Command open_url_command(std::function<std::optional<std::string>(const std::string& url)> open);

// "plugin:dialog|open": `pick` answers the chosen path, null when cancelled, or a refusal.
Command pick_command(std::function<CommandResult(const PickRequest&)> pick);

// "plugin:process|exit": a whole exit code in the range of int, handed to the event loop.
Command exit_command(const AppHandle& handle);

// "plugin:event|listen" and "plugin:event|unlisten" over the bridge's subscriptions.
void add_event_commands(CommandTable& table, EventSubscriptions& subscriptions);
