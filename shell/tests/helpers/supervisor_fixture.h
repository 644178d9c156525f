#pragma once
// A hub server supervisor wired to a temporary resource folder whose launcher is the fake_hub
// helper, with a data folder of its own and the events it emits recorded.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "random_hex.h"
#include "supervisor.h"
#include "test_support.h"

namespace test_support {

// Thread-safe record of emitted events; kept alive by the emit function, since the supervisor's
// threads outlive a test.
class EventLog {
 public:
  void add(const std::string& name, const std::string& payload) {
    std::lock_guard<std::mutex> guard(lock_);
    events_.emplace_back(name, payload);
  }
  std::vector<std::string> payloads(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    for (const auto& [n, p] : events_) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  std::size_t count(const std::string& name) { return payloads(name).size(); }

 private:
  std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(launcher.parent_path());
    fs::copy_file(helper("fake_hub"), launcher);
    app.emit = [log = events](const std::string& name, const std::string& payload) {
      log->add(name, payload);
    };
    app.resource_dir = [dir = resources] { return dir; };
    app.request_exit = [](int) {};
  }
  void TearDown() override { end_agent_on_exit(*agent); }

  void set_script(const std::string& script) { set_env("FAKE_HUB_SCRIPT", script); }
  void spawn(const std::string& script) {
    set_script(script);
    spawn_agent(app, token.token, port, agent);
  }
  bool wait_for_ports(std::size_t n) {
    return wait_until([&] { return events->count("agent-ready") >= n; });
  }
  // A file written by the child (it renames it into place when complete).
  std::string wait_for_file(const fs::path& path) {
    EXPECT_TRUE(wait_until([&] { return fs::exists(path); })) << path;
    return read_file(path);
  }
  std::map<std::string, std::string> child_env(const fs::path& path) {
    std::map<std::string, std::string> env;
    std::istringstream in(wait_for_file(path));
    for (std::string line; std::getline(in, line);) {
      const std::size_t eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
  }
  void write_hub_env(const std::string& extra) {
    write_file(tmp.path() / "PD" / "VelmoHub" / "hub.env",
               "VELMO_HUB_POSTGRES_PASSWORD=p\nVELMO_HUB_MINIO_SECRET_KEY=m\n" + extra);
  }

  TempDir tmp;
  ScopedEnv program_data{"ProgramData", (tmp.path() / "PD").string()};
  ScopedEnv script_var{"FAKE_HUB_SCRIPT", std::nullopt};
  fs::path resources = tmp.path() / "res";
  fs::path launcher = launcher_for(resources);
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  AppHandle app;
  PortCell port = std::make_shared<PortState>();
  AgentCell agent = std::make_shared<AgentProcessState>();
  ControlTokenState token{random_hex(32)};
};

}  // namespace test_support
