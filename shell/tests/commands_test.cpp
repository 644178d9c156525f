/*
 * Drives the command table built by make_command_table through dispatch, checking each
 * CommandResult's ok flag, answer and error text. A Fixture supplies the shared port and agent
 * cells, a fixed control token, and an installer function that records every path and returns
 * installer_answer, where an empty optional means success. The tests cover the read-only commands,
 * exact-match refusal of unknown names, the argument checks of run_installer and how its outcome
 * is reported.
 */
#include "commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct Fixture {
  std::vector<std::string> installer_calls;
  std::optional<std::string> installer_answer;
  PortCell port = std::make_shared<PortState>();
  AgentCell agent = std::make_shared<AgentProcessState>();
  CommandTable table;

  Fixture() {
    CommandInputs in;
    in.port = port;
    in.agent = agent;
    in.token = std::make_shared<const ControlTokenState>(ControlTokenState{std::string(64, 'a')});
    // The lambda captures this, so the recorded calls and the answer it returns belong to the
    // fixture it was built in.
    in.installer = [this](const AppHandle&, const std::string& path) {
      installer_calls.push_back(path);
      return installer_answer;
    };
    table = make_command_table(std::move(in));
  }
};

}  // namespace

TEST(Commands, ReadingCommandsAnswerTheStates) {
  Fixture f;
  CommandResult port = dispatch(f.table, "get_port", nlohmann::json::object());
  ASSERT_TRUE(port.ok);
  EXPECT_EQ(port.answer, 0);
  {
    // The port cell is shared with the table, so writing it under its lock changes what get_port
    // answers next.
    std::lock_guard lock(f.port->lock);
    f.port->port = 54321;
  }
  // Whatever the page sends is ignored.
  port = dispatch(f.table, "get_port", nlohmann::json{{"port", 1}});
  EXPECT_EQ(port.answer, 54321);

  CommandResult token = dispatch(f.table, "get_control_token", nullptr);
  ASSERT_TRUE(token.ok);
  EXPECT_EQ(token.answer, std::string(64, 'a'));
}

TEST(Commands, UnknownNamesAreRefusedByExactMatch) {
  Fixture f;
  // A plural, upper case, a trailing space and the empty name all miss, and each refusal text
  // names what was asked for.
  for (const char* name : {"get_ports", "GET_PORT", "get_port ", "", "plugin:shell|execute"}) {
    CommandResult r = dispatch(f.table, name, nlohmann::json::object());
    EXPECT_FALSE(r.ok) << name;
    EXPECT_NE(r.error.find(name), std::string::npos) << r.error;
  }
}

TEST(Commands, RunInstallerNeedsATextPath) {
  Fixture f;
  const nlohmann::json bad_args[] = {
      nlohmann::json::object(),
      nlohmann::json{{"path", 5}},
      nlohmann::json{{"path", nullptr}},
      nlohmann::json{{"Path", "C:/x/VelmoHubSetup-1.0.0.exe"}},
      nlohmann::json::array({"C:/x/VelmoHubSetup-1.0.0.exe"}),
      nullptr,
  };
  for (const auto& args : bad_args) {
    CommandResult r = dispatch(f.table, "run_installer", args);
    EXPECT_FALSE(r.ok) << args;
    EXPECT_NE(r.error.find("path"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("run_installer"), std::string::npos) << r.error;
  }
  // None of the malformed argument sets reaches the installer.
  EXPECT_TRUE(f.installer_calls.empty());
}

TEST(Commands, RunInstallerAnswersNullOrTheBareFailureText) {
  Fixture f;
  CommandResult ok = dispatch(f.table, "run_installer", {{"path", "/tmp/VelmoHubSetup-1.2.3.exe"}});
  ASSERT_TRUE(ok.ok);
  EXPECT_TRUE(ok.answer.is_null());

  f.installer_answer = "El instalador no es válido.";
  CommandResult refused = dispatch(f.table, "run_installer", {{"path", "/tmp/x.exe"}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "El instalador no es válido.");
  // A failed call is still recorded, so both paths appear in call order.
  EXPECT_EQ(f.installer_calls,
            (std::vector<std::string>{"/tmp/VelmoHubSetup-1.2.3.exe", "/tmp/x.exe"}));
}
