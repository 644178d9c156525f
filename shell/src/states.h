#pragma once
// The native half's three shared states. PortState and AgentProcessState are shared cells: the
// registered state, the setup hook, the exit handling, spawn_agent and the supervisor's threads
// all hold the same reference-counted cell. No code holds both locks at once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process.h"

struct PortState {
  std::mutex lock;
  std::uint16_t port = 0;   // 0: no port announced since the hub server was last started
  std::uint64_t start = 0;  // numbers the hub server's starts; only the latest's reader stores
};

struct AgentProcessState {
  std::mutex lock;
  std::optional<platform::Child> child;
  std::uint64_t generation = 0;  // numbers the children stored; a watcher watches only its own
};

struct ControlTokenState {
  const std::string token;  // 64 lower-case hex characters, made once per shell run
};

using PortCell = std::shared_ptr<PortState>;
using AgentCell = std::shared_ptr<AgentProcessState>;
