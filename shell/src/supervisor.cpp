#include "supervisor.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "fatal.h"
#include "hub_env.h"
#include "line_reader.h"
#include "platform/paths.h"
#include "port_line.h"
#include "test_seams.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr auto kExitPoll = std::chrono::seconds(2);

void emit_quietly(const AppHandle& app, const std::string& event, const std::string& payload) {
  if (!app.emit) return;
  try {
    app.emit(event, payload);
  } catch (...) {
    // A page that cannot be told changes nothing for the hub server.
  }
}

// A reader stores a port only while the start it belongs to is the current one: a line that the
// old hub server printed as restart_agent ended it must not be taken for the new one's port.
void handle_line(std::string_view line, const AppHandle& app, PortState& port,
                 std::uint64_t start) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!is_valid_utf8(line)) return;
  const std::optional<std::uint16_t> announced = parse_port_line(line);
  if (!announced) return;
  {
    std::lock_guard<std::mutex> guard(port.lock);
    if (port.start != start) return;
    port.port = *announced;
  }
  emit_quietly(app, "agent-ready", std::to_string(*announced));
}

// Reads the child's standard output to its end. Only "PORT=" lines matter; the last line needs
// no line feed. A read error ends the stream: retrying a broken pipe would only spin.
void read_stdout(platform::ReadPipe pipe, AppHandle app, PortCell port, std::uint64_t start) {
  LineReader lines;
  const auto on_line = [&](std::string_view line) { handle_line(line, app, *port, start); };
  char buffer[kReadBuffer];
  for (;;) {
    const long got = platform::read_pipe(pipe, buffer, sizeof buffer);
    if (got <= 0) break;
    lines.feed(std::string_view(buffer, static_cast<std::size_t>(got)), on_line);
  }
  lines.finish(on_line);
  platform::close_pipe(pipe);
}

// A new start of the hub server: from now on only its reader may store a port.
std::uint64_t begin_start(PortState& port) {
  std::lock_guard<std::mutex> guard(port.lock);
  return ++port.start;
}

std::atomic<std::uint64_t> exit_polls{0};
std::atomic<std::size_t> running_watchers{0};

// Each watcher watches the child it was started with and ends once the cell holds another one (a
// restart) or none: a shell restarted many times keeps one watcher, not one per restart.
void watch_exit(AgentCell agent, AppHandle app, std::uint64_t generation) {
  struct Running {
    Running() { ++running_watchers; }
    ~Running() { --running_watchers; }
  } running;
  for (;;) {
    std::this_thread::sleep_for(kExitPoll);
    std::lock_guard<std::mutex> guard(agent->lock);
    ++exit_polls;
    if (!agent->child || agent->generation != generation) return;
    const std::optional<bool> ended = platform::has_exited(*agent->child);
    if (!ended) return;
    if (!*ended) continue;
    emit_quietly(app, "agent-crashed", "null");
    platform::release(*agent->child);
    agent->child.reset();
    return;
  }
}

fs::path without_verbatim_prefix(const fs::path& dir) {
  const auto& text = dir.native();
  if (text.size() >= 4 && text[0] == '\\' && text[1] == '\\' && text[2] == '?' && text[3] == '\\') {
    return fs::path(text.substr(4));
  }
  return dir;
}

template <typename Function>
void start_thread(Function&& function) {
  try {
    std::thread(std::forward<Function>(function)).detach();
  } catch (const std::system_error& e) {
    throw FatalError(std::string("failed to spawn thread: ") + e.what());
  }
}

// The child stays in the state until its tree has been ended, so that a failure of the kill
// leaves it there for the exit handling instead of losing it. What earlier hub servers of this
// run left behind when they ended by themselves goes too: their descendants would hold the
// ports and the data folder's lock against the next start.
void take_and_kill(AgentProcessState& agent) {
  std::lock_guard<std::mutex> guard(agent.lock);
  if (agent.child) {
    kill_agent_tree(*agent.child);
    platform::release(*agent.child);
    agent.child.reset();
  }
  platform::end_run_leftovers();
}

}  // namespace

fs::path app_dir_for(const fs::path& resource_dir) {
  return resource_dir / "app-image" / "Velmo Hub";
}

fs::path launcher_for(const fs::path& resource_dir) {
  return app_dir_for(resource_dir) / (std::string("Velmo Hub") + platform::exe_suffix());
}

void spawn_agent(const AppHandle& app, const std::string& control_token, PortCell port,
                 AgentCell agent) {
  fs::path resources;
  try {
    if (!app.resource_dir) throw std::runtime_error("no resource folder provider");
    resources = without_verbatim_prefix(app.resource_dir());
  } catch (const std::exception& e) {
    throw FatalError(std::string("no resource dir: ") + e.what());
  }
  const fs::path app_dir = app_dir_for(resources);

  try {
    ensure_hub_env(app_dir);
  } catch (const std::exception& e) {
    throw FatalError(std::string("failed to write hub.env: ") + e.what());
  }

  platform::SpawnSpec spec;
  spec.program = launcher_for(resources);
  spec.pipe_stdout = true;
  spec.env.emplace_back("SPRING_PROFILES_ACTIVE", "hub");
  for (const auto& [key, value] : read_hub_env()) spec.env.emplace_back(key, value);
  // Last, so that hub.env cannot replace the token the page will present.
  spec.env.emplace_back("VELMO_HUB_CONTROL_TOKEN", control_token);

  platform::Spawned spawned;
  try {
    spawned = platform::spawn(spec);
  } catch (const std::system_error& e) {
    throw FatalError(std::string("failed to spawn Velmo Hub sidecar: ") + e.what());
  }
  if (!spawned.stdout_pipe) {
    // Unsupervised, it would outlive the shell.
    kill_agent_tree(spawned.child);
    platform::release(spawned.child);
    throw FatalError("no stdout from sidecar");
  }

  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> guard(agent->lock);
    if (agent->child) platform::release(*agent->child);
    agent->child = spawned.child;
    generation = ++agent->generation;
  }

  const std::uint64_t start = begin_start(*port);
  start_thread(
      [pipe = *spawned.stdout_pipe, app, port, start] { read_stdout(pipe, app, port, start); });
  start_thread([agent, app, generation] { watch_exit(agent, app, generation); });
}

void restart_agent(const AppHandle& app, const PortCell& port, const AgentCell& agent,
                   const ControlTokenState& token) {
  // The old start ends here, before its tree is killed: whatever its reader still finds in the
  // pipe afterwards is stale.
  begin_start(*port);
  take_and_kill(*agent);
  {
    std::lock_guard<std::mutex> guard(port->lock);
    port->port = 0;
  }
  spawn_agent(app, token.token, port, agent);
}

void kill_agent_tree(platform::Child& child) {
  platform::kill_tree(child);
}

void end_agent_on_exit(AgentProcessState& agent) {
  take_and_kill(agent);
}

std::uint64_t exit_watch_polls() {
  return exit_polls.load();
}

std::size_t exit_watchers_running() {
  return running_watchers.load();
}

std::uint16_t get_port(PortState& state) {
  std::lock_guard<std::mutex> guard(state.lock);
  return state.port;
}

std::string get_control_token(const ControlTokenState& state) {
  return state.token;
}
