// The core on Windows under Wine: the data folder in ProgramData, the hub server child with its
// environment, port announcement, end and taskkill, and the installer through powershell.

#include <windows.h>

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "helpers/test_support.h"
#include "hub_env.h"
#include "installer.h"
#include "platform/paths.h"
#include "supervisor.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// Copies the path's UTF-8 bytes into a plain std::string, because u8string holds char8_t while
// ScopedEnv, the gtest messages and the string compares here all take char; a path with non-ASCII
// letters therefore prints and compares by its UTF-8 bytes.
std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Splits at '\n' and drops the feeds; a last line without a feed is still kept, and an empty text
// gives no lines at all, so a size check also catches an empty file.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Win32HubEnv, FirstStartWithoutProgramDataWritesUnderCProgramDataWithBackslashes) {
  const fs::path data = LR"(C:\ProgramData\VelmoHub)";
  // The stage runs in a fresh Wine prefix; on a machine with a real installation its data folder
  // is left alone.
  if (fs::exists(data)) GTEST_SKIP() << "a data folder exists already at " << utf8(data);
  // A nullopt value removes the variable for the scope of the test, so data_dir has to find the
  // folder without ProgramData; ScopedEnv puts the old value back when it goes.
  ScopedEnv unset("ProgramData", std::nullopt);

  EXPECT_EQ(data_dir().wstring(), data.wstring());
  EXPECT_EQ(hub_env_path().wstring(), LR"(C:\ProgramData\VelmoHub\hub.env)");
  ensure_hub_env(LR"(C:\Program Files\Velmo Hub\app-image\Velmo Hub)");

  // The empty name checks the data folder itself before its subfolders.
  for (const wchar_t* folder : {L"", L"data\\postgres", L"data\\minio", L"logs", L"backups"}) {
    EXPECT_TRUE(fs::is_directory(data / folder)) << utf8(data / folder);
  }
  const std::vector<std::string> lines = lines_of(test_support::read_file(data / "hub.env"));
  // Only the five path lines and the port are pinned; the count of 12 keeps the other lines from
  // disappearing or doubling unnoticed.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[1], R"(VELMO_HUB_DATA_DIR=C:\ProgramData\VelmoHub\data\postgres)");
  EXPECT_EQ(lines[2], R"(VELMO_HUB_MINIO_DATA_DIR=C:\ProgramData\VelmoHub\data\minio)");
  EXPECT_EQ(
      lines[3],
      R"(VELMO_HUB_POSTGRES_BIN_DIR=C:\Program Files\Velmo Hub\app-image\Velmo Hub\pgsql\bin)");
  EXPECT_EQ(lines[4],
            R"(VELMO_HUB_MINIO_BIN_DIR=C:\Program Files\Velmo Hub\app-image\Velmo Hub\minio)");
  // Reading the port back through read_hub_env checks the file with the same parser the supervisor
  // uses, not only its text.
  EXPECT_EQ(read_hub_env().at("VELMO_HUB_SERVER_PORT"), "8080");
  // The error_code overload keeps cleanup from throwing, and removing the folder lets the next run
  // pass the existence check above instead of skipping.
  std::error_code ec;
  fs::remove_all(data, ec);
}

// An application handle that records the events it is given.
struct Recorder {
  // Guards both vectors, since emit and request_exit can be called from the supervisor's own
  // threads while the test thread reads through saw and count.
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<int> exit_requests;

  // The callbacks capture this, so the Recorder must outlive every AppHandle it hands out and any
  // thread still calling one.
  AppHandle handle(const fs::path& resources) {
    AppHandle app;
    app.emit = [this](const std::string& event, const std::string& payload) {
      std::lock_guard guard(lock);
      events.emplace_back(event, payload);
    };
    app.resource_dir = [resources] { return resources; };
    app.request_exit = [this](int code) {
      std::lock_guard guard(lock);
      exit_requests.push_back(code);
    };
    return app;
  }
  bool saw(const std::string& event, const std::string& payload) {
    std::lock_guard guard(lock);
    return std::find(events.begin(), events.end(), std::pair(event, payload)) != events.end();
  }
  std::size_t count(const std::string& event) {
    std::lock_guard guard(lock);
    return std::count_if(events.begin(), events.end(),
                         [&](const auto& e) { return e.first == event; });
  }
};

// A resource folder whose hub server launcher is the scriptable child, and a ProgramData of its
// own.
struct Installation {
  TempDir dir;
  fs::path resources = dir.path() / "Velmo Hub";
  // Gives each installation its own ProgramData under its temporary folder, so hub.env and the
  // data folder never touch the machine's own.
  ScopedEnv program_data{"ProgramData", utf8(dir.path() / "ProgramData")};

  Installation() {
    fs::create_directories(app_dir_for(resources));
    // The copied helper becomes the launcher; what it does is read from $VELMO_TEST_CHILD, set by
    // each test before spawning.
    fs::copy_file(platform::executable_path().parent_path() / "test-helpers" / "win32_child.exe",
                  launcher_for(resources));
  }
};

TEST(Win32Supervisor, ChildGetsItsEnvironmentAnnouncesItsPortAndItsTreeIsEnded) {
  Installation installation;
  const fs::path env_file = installation.dir.path() / "child-env.txt";
  const fs::path taskkill_log = installation.dir.path() / "taskkill.log";
  ScopedEnv taskkill_env("VELMO_TEST_TASKKILL_LOG", utf8(taskkill_log));
  ScopedEnv script("VELMO_TEST_CHILD",
                   "env-file " + utf8(env_file) + " say noise say PORT=8081 flush sleep 60000");
  // hub.env may replace the profile but not the token, whatever the letter case of its key.
  test_support::write_file(hub_env_path(),
                           "velmo_hub_control_token=from-hub-env\n"
                           "SPRING_PROFILES_ACTIVE=from-hub-env\n"
                           "VELMO_HUB_POSTGRES_PASSWORD=p\nVELMO_HUB_MINIO_SECRET_KEY=m\n");
  const std::string token(64, 'a');
  Recorder recorder;
  // The extended-length prefix on the resource folder checks that the supervisor still builds the
  // launcher path and starts the child from such a path.
  const AppHandle app = recorder.handle(fs::path(LR"(\\?\)" + installation.resources.wstring()));
  auto port = std::make_shared<PortState>();
  auto agent = std::make_shared<AgentProcessState>();

  spawn_agent(app, token, port, agent);

  ASSERT_TRUE(test_support::wait_until([&] { return recorder.saw("agent-ready", "8081"); }));
  EXPECT_EQ(get_port(*port), 8081);
  std::vector<std::string> tokens;
  std::vector<std::string> profiles;
  // Entries are split at the first '='; since Windows treats variable names without regard to
  // letter case, _stricmp gathers every spelling, so the checks below find exactly one token, the
  // shell's, and one profile, the one from hub.env.
  for (const std::string& entry : lines_of(test_support::read_file(env_file))) {
    const std::string name = entry.substr(0, entry.find('='));
    const std::string value = entry.substr(entry.find('=') + 1);
    if (_stricmp(name.c_str(), "VELMO_HUB_CONTROL_TOKEN") == 0) tokens.push_back(value);
    if (_stricmp(name.c_str(), "SPRING_PROFILES_ACTIVE") == 0) profiles.push_back(value);
  }
  EXPECT_EQ(tokens, std::vector<std::string>{token});
  EXPECT_EQ(profiles, std::vector<std::string>{"from-hub-env"});

  std::uint32_t pid = 0;
  {
    std::lock_guard guard(agent->lock);
    ASSERT_TRUE(agent->child);
    pid = agent->child->pid;
  }
  end_agent_on_exit(*agent);
  // The fake taskkill logs its arguments; a single line with /F /T and the child's pid shows one
  // forced kill of the whole tree, started at that process.
  EXPECT_EQ(test_support::read_file(taskkill_log), "/F /T /PID " + std::to_string(pid) + "\n");
  EXPECT_FALSE(agent->child);
  // OpenProcess gives null once the process is gone entirely; otherwise it must end within 5
  // seconds.
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process != nullptr) {
    EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0);
    CloseHandle(process);
  }
  // Once the watcher has polled the emptied state and ended, no report can come any more.
  ASSERT_TRUE(test_support::wait_until([] { return exit_watchers_running() == 0; },
                                       std::chrono::seconds(20)));
  // An end brought about by the exit handling must not be reported as a crash.
  EXPECT_EQ(recorder.count("agent-crashed"), 0u);
}

TEST(Win32Supervisor, EndOfTheChildIsSeenAndReportedOnce) {
  Installation installation;
  // The child announces "+9000" and then exits with code 0; the checks below expect the sign to be
  // accepted as 9000 and the exit to be reported all the same.
  ScopedEnv script("VELMO_TEST_CHILD", "say PORT=+9000 exit 0");
  Recorder recorder;
  auto port = std::make_shared<PortState>();
  auto agent = std::make_shared<AgentProcessState>();

  spawn_agent(recorder.handle(installation.resources), std::string(64, 'b'), port, agent);

  ASSERT_TRUE(test_support::wait_until([&] { return recorder.saw("agent-crashed", "null"); },
                                       std::chrono::seconds(20)));
  ASSERT_TRUE(test_support::wait_until([] { return exit_watchers_running() == 0; },
                                       std::chrono::seconds(20)));
  // Exactly one report, although the watcher keeps polling until it ends.
  EXPECT_EQ(recorder.count("agent-crashed"), 1u);
  EXPECT_TRUE(recorder.saw("agent-ready", "9000"));
  EXPECT_EQ(get_port(*port), 9000);
  std::lock_guard guard(agent->lock);
  EXPECT_FALSE(agent->child);
}

TEST(Win32Installer, PowershellGetsFourArgumentsWithTheQuoteDoubledAndItsExitCodeDecides) {
  TempDir dir;
  // GetTempPathW follows TMP, so the update folder lies under a user name with a quote in it.
  const fs::path temp = dir.path() / "O'Brien";
  fs::create_directories(temp);
  // GetTempPathW takes TMP as given, trailing backslash included, so update_dir lands in the
  // folder whose name holds a single quote.
  ScopedEnv tmp("TMP", utf8(temp) + "\\");
  ASSERT_EQ(update_dir(), temp / "velmo-hub-update");
  const fs::path installer = update_dir() / "VelmoHubSetup-1.4.2.exe";
  test_support::write_file(installer, "MZ");
  const fs::path log = dir.path() / "powershell.log";
  ScopedEnv log_env("FAKE_POWERSHELL_LOG", utf8(log));

  // Each case holds the fake's exit code, what run_installer must return and the exit codes it
  // must have asked the application for.
  struct Case {
    const char* exit_code;
    std::optional<std::string> answer;
    std::vector<int> exit_requests;
  };
  // A failed run returns a message for the user and asks for no exit; a run that succeeds returns
  // nothing and asks for an exit with code 0.
  for (const Case& c :
       {Case{"1", "Se canceló la actualización.", {}}, Case{"0", std::nullopt, {0}}}) {
    ScopedEnv exit_env("FAKE_POWERSHELL_EXIT", c.exit_code);
    Recorder recorder;
    EXPECT_EQ(run_installer(recorder.handle(dir.path()), utf8(installer)), c.answer)
        << "exit code " << c.exit_code;
    EXPECT_EQ(recorder.exit_requests, c.exit_requests);
    // Inside a PowerShell single-quoted string a quote is written twice, so the path with the
    // doubled quote is what the command line must carry.
    const std::string quoted =
        utf8(dir.path()) + R"(\O''Brien\velmo-hub-update\VelmoHubSetup-1.4.2.exe)";
    EXPECT_EQ(lines_of(test_support::read_file(log)),
              (std::vector<std::string>{
                  "-NoProfile", "-NonInteractive", "-Command",
                  "Start-Process -FilePath '" + quoted +
                      "' -ArgumentList '/P','/UPDATE','/R' -Verb RunAs -ErrorAction Stop"}));
  }
}

}  // namespace
