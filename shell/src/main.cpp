// The shell's entry: the shared states, the control token, the application with its facilities,
// states and commands, the setup hook, and the event loop with the exit handling.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "commands.h"
#include "desktop.h"  // the desktop layer of this platform: gui/ (GTK) or win/ (Win32)
#include "gui/page_bundle.h"
#include "platform/autostart.h"
#include "platform/paths.h"
#include "random_hex.h"
#include "states.h"
#include "supervisor.h"

namespace {

[[noreturn]] void fail_to_build(const std::string& cause) {
  gui::report_fatal("error while building the Velmo Hub shell: " + cause);
  std::exit(1);
}

}  // namespace

int main() {
  auto port = std::make_shared<PortState>();
  auto agent = std::make_shared<AgentProcessState>();

  std::string token;
  try {
    token = random_hex(32);
  } catch (const std::exception& e) {
    fail_to_build(e.what());
  }
  std::string hook_token = token;

  // Lives until the process ends: the supervisor's threads are never joined and may still emit
  // while the process is on its way out.
  gui::App& app = *new gui::App;
  std::string error;
  if (!gui::create_application(app, error)) fail_to_build(error);
  gui::enable_logon_start(app);
  gui::enable_opener(app);
  gui::enable_dialogs(app);
  gui::enable_process(app);
  gui::enable_events(app);

  app.port = port;
  app.agent = agent;
  app.token = std::make_shared<const ControlTokenState>(ControlTokenState{std::move(token)});

  CommandTable commands = make_command_table({app.handle, app.port, app.agent, app.token, {}});
  app.table.merge(commands);

  app.setup = [hook_token = std::move(hook_token), port, agent](gui::App& a) mutable {
    spawn_agent(a.handle, hook_token, port, agent);
    hook_token.clear();
    hook_token.shrink_to_fit();
    gui::fit_main_window(a);
    try {
      platform::register_logon_start(platform::executable_path());
    } catch (const std::exception&) {
      // Without its own path the shell cannot name itself in the logon entry; start-up goes on.
    }
    gui::build_tray(a);
  };

  if (!gui::build_application(app, embedded_page(), error)) fail_to_build(error);

  return gui::run_application(app, [agent] { end_agent_on_exit(*agent); });
}
