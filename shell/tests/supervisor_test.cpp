#include <gtest/gtest.h>

#include <thread>

#include "fatal.h"
#include "supervisor_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::wait_until;

namespace {

class Supervisor : public test_support::SupervisorTest {};

TEST_F(Supervisor, LauncherLiesInTheResourceFolder) {
  EXPECT_EQ(app_dir_for(fs::path("res")), fs::path("res") / "app-image" / "Velmo Hub");
  EXPECT_EQ(launcher_for(fs::path("res")), fs::path("res") / "app-image" / "Velmo Hub" /
                                               (std::string("Velmo Hub") + platform::exe_suffix()));
}

// Once every exit watcher has ended, no further event can come.
bool watchers_ended() {
  return wait_until([] { return exit_watchers_running() == 0; }, 20s);
}

// Waits until the exit watchers have polled n more times than they had when it was called.
bool watchers_polled(std::uint64_t n) {
  const std::uint64_t before = exit_watch_polls();
  return wait_until([&] { return exit_watch_polls() >= before + n; }, 20s);
}

TEST_F(Supervisor, AnnouncementsStoreThePortAndTheEndIsReportedOnce) {
  const fs::path go = tmp.path() / "go";
  spawn("await:" + go.string() +
        ";out:starting up;out:PORT=8081;out:port=1;out:PORT=70000;out:PORT=abc;"
        "out:PORT=9090\r;out:\xFF\xFE;raw:PORT= +7070 ;exit:0");
  EXPECT_EQ(get_port(*port), 0) << "nothing announced yet";
  test_support::write_file(go, "");
  ASSERT_TRUE(wait_for_ports(3));
  EXPECT_EQ(events->payloads("agent-ready"), (std::vector<std::string>{"8081", "9090", "7070"}));
  EXPECT_EQ(get_port(*port), 7070);

  // Exit code 0 is an end all the same. The first poll comes 2 s after the start.
  ASSERT_TRUE(wait_until([&] { return events->count("agent-crashed") >= 1; }, 10s));
  ASSERT_TRUE(watchers_ended());
  EXPECT_EQ(events->payloads("agent-crashed"), std::vector<std::string>{"null"});
  {
    std::lock_guard<std::mutex> guard(agent->lock);
    EXPECT_FALSE(agent->child.has_value());
  }
  EXPECT_EQ(get_port(*port), 7070) << "a crash leaves the last port";
}

TEST_F(Supervisor, EndBeforeAnnouncingIsReportedAndThePortStaysZero) {
  spawn("out:PORT=;exit:3");
  ASSERT_TRUE(wait_until([&] { return events->count("agent-crashed") == 1; }, 10s));
  EXPECT_EQ(events->count("agent-ready"), 0u);
  EXPECT_EQ(get_port(*port), 0);
}

TEST_F(Supervisor, EnvironmentComesFromHubEnvButTheTokenAlwaysWins) {
  write_hub_env("VELMO_HUB_CONTROL_TOKEN=forged\n EXTRA = from file \n");
  test_support::ScopedEnv shell_value("EXTRA", "from the shell");
  spawn("env:" + (tmp.path() / "env1").string() + ";hang");
  const auto first = child_env(tmp.path() / "env1");
  EXPECT_EQ(first.at("VELMO_HUB_CONTROL_TOKEN"), token.token);
  EXPECT_EQ(first.at("SPRING_PROFILES_ACTIVE"), "hub");
  EXPECT_EQ(first.at("EXTRA"), "from file");
  EXPECT_EQ(first.at("VELMO_HUB_POSTGRES_PASSWORD"), "p");
  EXPECT_EQ(get_control_token(token), token.token);

  // hub.env is read again at every start, and may even choose the profile.
  write_hub_env("SPRING_PROFILES_ACTIVE=custom\n");
  set_script("env:" + (tmp.path() / "env2").string() + ";hang");
  restart_agent(app, port, agent, token);
  const auto second = child_env(tmp.path() / "env2");
  EXPECT_EQ(second.at("VELMO_HUB_CONTROL_TOKEN"), token.token);
  EXPECT_EQ(second.at("SPRING_PROFILES_ACTIVE"), "custom");
}

TEST_F(Supervisor, RestartResetsThePortAndReportsNoEndOfTheOldChild) {
  spawn("out:PORT=1111;hang");
  ASSERT_TRUE(wait_for_ports(1));
  EXPECT_EQ(get_port(*port), 1111);

  const fs::path announce = tmp.path() / "announce";
  const fs::path go = tmp.path() / "go";
  set_script("await:" + announce.string() + ";out:PORT=2222;await:" + go.string() + ";exit:0");
  restart_agent(app, port, agent, token);
  EXPECT_EQ(get_port(*port), 0);
  test_support::write_file(announce, "");
  ASSERT_TRUE(wait_for_ports(2));
  EXPECT_EQ(get_port(*port), 2222);
  // Both watchers (the first spawn's and the restart's) have looked since the old child ended.
  ASSERT_TRUE(watchers_polled(3));
  EXPECT_EQ(events->count("agent-crashed"), 0u) << "the old child's end is not a crash";

  // Two watchers poll the new child; its end is reported once all the same.
  test_support::write_file(go, "");
  ASSERT_TRUE(wait_until([&] { return events->count("agent-crashed") >= 1; }, 10s));
  ASSERT_TRUE(watchers_ended());
  EXPECT_EQ(events->count("agent-crashed"), 1u);
}

TEST_F(Supervisor, AnnouncementOfTheOldChildIsNotTakenForTheNewOnes) {
  // The old hub server's last line, without a line feed, is read only once restart_agent has
  // ended it and the pipe closes.
  spawn("out:PORT=1111;raw:PORT=5555;hang");
  ASSERT_TRUE(wait_for_ports(1));
  const fs::path go = tmp.path() / "go";
  set_script("await:" + go.string() + ";out:PORT=2222;hang");
  restart_agent(app, port, agent, token);
  EXPECT_EQ(get_port(*port), 0);
  // Give the old reader every chance to store its stale line before the new child speaks.
  wait_until([&] { return events->count("agent-ready") >= 2; }, 1s);
  EXPECT_EQ(get_port(*port), 0);
  test_support::write_file(go, "");
  ASSERT_TRUE(wait_until([&] { return events->payloads("agent-ready").back() == "2222"; }));
  EXPECT_EQ(events->payloads("agent-ready"), (std::vector<std::string>{"1111", "2222"}));
  EXPECT_EQ(get_port(*port), 2222);
}

TEST_F(Supervisor, RestartAfterACrashStartsANewChild) {
  spawn("exit:0");
  ASSERT_TRUE(wait_until([&] { return events->count("agent-crashed") == 1; }, 5s));
  set_script("out:PORT=3333;hang");
  restart_agent(app, port, agent, token);
  ASSERT_TRUE(wait_for_ports(1));
  EXPECT_EQ(get_port(*port), 3333);
  std::lock_guard<std::mutex> guard(agent->lock);
  EXPECT_TRUE(agent->child.has_value());
}

TEST_F(Supervisor, StartFailuresAreFatalWithTheShellsMessagesAndKeepTheRunningChild) {
  const fs::path pid_file = tmp.path() / "running";
  spawn("pid:" + pid_file.string() + ";hang");
  const std::string running = wait_for_file(pid_file);
  const auto child_in_state = [&] {
    std::lock_guard<std::mutex> guard(agent->lock);
    return agent->child ? std::to_string(agent->child->pid) + "\n" : std::string("none");
  };
  ASSERT_EQ(child_in_state(), running);

  const auto message = [&] {
    try {
      spawn("hang");
    } catch (const FatalError& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };

  app.resource_dir = []() -> fs::path { throw std::runtime_error("not installed"); };
  EXPECT_EQ(message(), "no resource dir: not installed");
  EXPECT_EQ(child_in_state(), running);
  app.resource_dir = [dir = resources] { return dir; };

  write_hub_env("BROKEN=\xFF\n");
  EXPECT_EQ(message().rfind("failed to write hub.env: ", 0), 0u) << message();
  EXPECT_EQ(child_in_state(), running);
  fs::remove(tmp.path() / "PD" / "VelmoHub" / "hub.env");

  // (A running program cannot be removed on Windows, so the launcher is missing from another
  // resource folder.)
  app.resource_dir = [dir = tmp.path() / "empty"] { return dir; };
  const std::string missing = message();
  EXPECT_EQ(missing.rfind("failed to spawn Velmo Hub sidecar: ", 0), 0u) << missing;
  EXPECT_GT(missing.size(), std::string("failed to spawn Velmo Hub sidecar: ").size());
  EXPECT_EQ(child_in_state(), running) << "a failed start loses no running child";
}

TEST_F(Supervisor, ExitWithoutAChildDoesNothing) {
  end_agent_on_exit(*agent);
  std::lock_guard<std::mutex> guard(agent->lock);
  EXPECT_FALSE(agent->child.has_value());
}

TEST_F(Supervisor, RestartsLeaveOneExitWatcher) {
  spawn("hang");
  for (int i = 0; i < 5; ++i) {
    set_script("hang");
    restart_agent(app, port, agent, token);
  }
  EXPECT_TRUE(wait_until([] { return exit_watchers_running() == 1; }, 20s))
      << exit_watchers_running() << " watchers running";
  // The one left still reports the end of the current child.
  end_agent_on_exit(*agent);
  EXPECT_TRUE(watchers_ended());
}

TEST_F(Supervisor, OverLongHubEnvSettingDoesNotStopTheStart) {
  write_hub_env("HUGE=" + std::string(200 * 1024, 'h') + "\nNEXT=1\n");
  const fs::path env_file = tmp.path() / "env";
  ASSERT_NO_THROW(spawn("env:" + env_file.string() + ";hang"));
  const auto env = child_env(env_file);
  EXPECT_EQ(env.count("HUGE"), 0u);
  EXPECT_EQ(env.at("NEXT"), "1");
}

}  // namespace
