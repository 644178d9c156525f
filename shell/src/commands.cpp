/*
 * Builds the page's four commands as closures over one shared copy of the inputs and runs them by
 * exact name, refusing unknown names before anything runs.
 */
#include "commands.h"

#include <utility>

#include "installer.h"
#include "supervisor.h"

CommandTable make_command_table(CommandInputs inputs) {
  // An empty installer falls back to run_installer.
  if (!inputs.installer) inputs.installer = run_installer;
  // Every closure holds this shared copy, so the inputs live as long as any copy of the table.
  auto in = std::make_shared<CommandInputs>(std::move(inputs));
  CommandTable table;
  table["get_port"] = [in](const nlohmann::json&) {
    return CommandResult::answered(get_port(*in->port));
  };
  table["get_control_token"] = [in](const nlohmann::json&) {
    return CommandResult::answered(get_control_token(*in->token));
  };
  table["restart_agent"] = [in](const nlohmann::json&) {
    restart_agent(in->app, in->port, in->agent, *in->token);
    return CommandResult::answered(nullptr);
  };
  table["run_installer"] = [in](const nlohmann::json& args) {
    // Arguments that are not an object skip find and fall to the refusal below, as do a missing or
    // non-text path.
    auto path = args.is_object() ? args.find("path") : args.end();
    if (!args.is_object() || path == args.end() || !path->is_string()) {
      return CommandResult::refused("la orden run_installer necesita el argumento path como texto");
    }
    if (auto failure = in->installer(in->app, path->get<std::string>())) {
      return CommandResult::refused(*failure);
    }
    return CommandResult::answered(nullptr);
  };
  return table;
}

CommandResult dispatch(const CommandTable& table, std::string_view name,
                       const nlohmann::json& args) {
  auto command = table.find(name);
  if (command == table.end()) {
    return CommandResult::refused("orden desconocida: " + std::string(name));
  }
  return command->second(args);
}
