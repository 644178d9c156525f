#pragma once
// Supervision of the hub server child: start, port announcement, end, restart, end of its tree.

#include <cstdint>
#include <string>

#include "app.h"
#include "states.h"

// Prepares hub.env, starts the hub server with its environment and the control token, and starts
// the stdout reader and the exit watcher. Throws FatalError with the shell's fixed messages.
void spawn_agent(const AppHandle& app, const std::string& control_token, PortCell port,
                 AgentCell agent);

// The restart_agent command: ends the old tree, resets the port, starts a new child.
void restart_agent(const AppHandle& app, const PortCell& port, const AgentCell& agent,
                   const ControlTokenState& token);

// Ends the child and all its descendants by force; returns once that is done.
void kill_agent_tree(platform::Child& child);

// The exit handling's part: take the child out of the state and end its tree, under the lock.
void end_agent_on_exit(AgentProcessState& agent);

std::uint16_t get_port(PortState& state);
std::string get_control_token(const ControlTokenState& state);

// The hub server launcher inside the resource folder.
std::filesystem::path app_dir_for(const std::filesystem::path& resource_dir);
std::filesystem::path launcher_for(const std::filesystem::path& resource_dir);
