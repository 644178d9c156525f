#pragma once
// The commands the page may call through the bridge, and their dispatch by exact name.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app.h"
#include "states.h"

// A command's outcome: its JSON answer, or a refusal carrying a plain text.
struct CommandResult {
  bool ok = true;
  nlohmann::json answer;  // when ok
  std::string error;      // when refused

  static CommandResult answered(nlohmann::json value) { return {true, std::move(value), {}}; }
  static CommandResult refused(std::string text) { return {false, nullptr, std::move(text)}; }
};

using Command = std::function<CommandResult(const nlohmann::json& args)>;
using CommandTable = std::map<std::string, Command, std::less<>>;

// What the shell itself hands to the command bodies.
struct CommandInputs {
  AppHandle app;
  PortCell port;
  AgentCell agent;
  std::shared_ptr<const ControlTokenState> token;
  // The body of run_installer; the real one by default, a stand-in in tests.
  std::function<std::optional<std::string>(const AppHandle&, const std::string&)> installer;
};

// The four commands: get_port, get_control_token, restart_agent, run_installer.
CommandTable make_command_table(CommandInputs inputs);

// Runs the command of that exact name with the page's arguments; a name the table lacks is
// refused and nothing runs.
CommandResult dispatch(const CommandTable& table, std::string_view name,
                       const nlohmann::json& args);
