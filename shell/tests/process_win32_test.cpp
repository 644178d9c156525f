// The Win32 process layer under Wine: environment block, standard output pipe, the end of a
// child, taskkill and the argument quoting that powershell receives.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helpers/test_support.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

fs::path child_program() {
  // The helper lives in a test-helpers folder beside the test executable.
  return platform::executable_path().parent_path() / "test-helpers" / "win32_child.exe";
}

// Drains the pipe to its end and closes it, so it must be used only where the child's output is
// expected to finish.
std::string read_all(platform::ReadPipe pipe) {
  std::string text;
  char buffer[256];
  for (long n; (n = platform::read_pipe(pipe, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  platform::close_pipe(pipe);
  return text;
}

// Reads until the text holds `wanted`, or the stream ends.
std::string read_until(platform::ReadPipe pipe, const std::string& wanted) {
  // Appends whole buffers, so the text may run past wanted. The pipe stays open for the caller to
  // close.
  std::string text;
  char buffer[256];
  while (text.find(wanted) == std::string::npos) {
    const long n = platform::read_pipe(pipe, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Splits on \n and strips a trailing \r, since the child writes CRLF; a last line without a
// newline is still kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string name_of(const std::string& entry) {
  // The search starts at index 1, so an entry whose name begins with '=' keeps that character
  // instead of yielding an empty name.
  return entry.substr(0, entry.find('=', 1));
}

platform::Spawned start_child(std::vector<std::string> steps,
                              std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::SpawnSpec spec;
  spec.program = child_program();
  spec.args = std::move(steps);
  spec.env = std::move(env);
  spec.pipe_stdout = true;
  return platform::spawn(spec);
}

// True if the process can no longer be opened or ends within five seconds; a process still running
// after that counts as not gone.
bool process_gone(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;
  const bool ended = WaitForSingleObject(process, 5000) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

TEST(Win32Process, ChildEnvironmentMergesNamesWithoutCaseLaterWinsSortedBlock) {
  ScopedEnv shell_value("VELMO_TEST_SHELL_VAR", "from the shell");
  // The names differ only in case. Both spellings of the shell variable must merge with the
  // inherited one, with the last entry winning, and the last control-token entry wins in the same
  // way. The value "a=b" shows that a value may itself contain '='.
  platform::Spawned spawned =
      start_child({"env-block"}, {{"velmo_test_shell_var", "first"},
                                  {"VELMO_HUB_CONTROL_TOKEN", "from hub.env"},
                                  {"Velmo_Test_Shell_Var", "second"},
                                  {"VELMO_TEST_ADDED", "a=b"},
                                  {"velmo_hub_control_token", "the token"}});
  const std::vector<std::string> entries = lines_of(read_all(*spawned.stdout_pipe));
  platform::wait_exit(spawned.child);
  platform::release(spawned.child);

  auto values_named = [&](const std::string& name) {
    std::vector<std::string> found;
    for (const std::string& e : entries) {
      // The value is everything after the name and its '='; _stricmp matches names without regard
      // to case.
      if (_stricmp(name_of(e).c_str(), name.c_str()) == 0)
        found.push_back(e.substr(name.size() + 1));
    }
    return found;
  };
  EXPECT_EQ(values_named("VELMO_TEST_SHELL_VAR"), std::vector<std::string>{"second"});
  EXPECT_EQ(values_named("VELMO_HUB_CONTROL_TOKEN"), std::vector<std::string>{"the token"});
  EXPECT_EQ(values_named("VELMO_TEST_ADDED"), std::vector<std::string>{"a=b"});
  // The rest of the shell's environment comes along.
  EXPECT_EQ(values_named("PATH").size(), 1u);

  // Wine appends variables of its own after the block it was given, from "winsysdir" on.
  std::vector<std::string> names;
  for (const std::string& e : entries) {
    if (name_of(e) == "winsysdir") break;
    // Entries whose names begin with '=' are left out of the order check.
    if (e.rfind('=', 0) != 0) names.push_back(name_of(e));
  }
  ASSERT_GT(names.size(), 10u);
  // Windows orders the block by the upper-case forms of the names ("AB" before "A_B").
  auto upper_less = [](const std::string& a, const std::string& b) {
    // Compares character by character on toupper, so '_' and letters are ordered by their
    // upper-case codes.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::toupper(static_cast<unsigned char>(x)) <
             std::toupper(static_cast<unsigned char>(y));
    });
  };
  const auto unsorted = std::is_sorted_until(names.begin(), names.end(), upper_less);
  // On failure, prints the pair of names where the order broke.
  EXPECT_TRUE(unsorted == names.end()) << *(unsorted - 1) << " before " << *unsorted;
}

TEST(Win32Process, StandardOutputArrivesThroughThePipeWithCrlfAndEnds) {
  platform::Spawned spawned =
      start_child({"say", "hello", "say", "PORT=8081", "flush", "sleep", "300", "say", "last"});
  ASSERT_TRUE(spawned.stdout_pipe);
  // The child's copy is the only write end left, so the stream ends when the child does.
  EXPECT_EQ(read_all(*spawned.stdout_pipe), "hello\r\nPORT=8081\r\nlast\r\n");
  EXPECT_EQ(platform::wait_exit(spawned.child), 0);
  platform::release(spawned.child);
}

TEST(Win32Process, HasExitedAnswersWithoutWaitingAndWaitGivesTheExitCode) {
  platform::Spawned spawned = start_child({"sleep", "1500", "exit", "7"});
  EXPECT_EQ(platform::has_exited(spawned.child), std::optional<bool>(false));
  EXPECT_TRUE(test_support::wait_until(
      [&] { return platform::has_exited(spawned.child) == std::optional<bool>(true); }));
  EXPECT_EQ(platform::wait_exit(spawned.child), 7);
  platform::close_pipe(*spawned.stdout_pipe);
  platform::release(spawned.child);
  // release clears the handle, after which has_exited cannot answer and returns nullopt.
  EXPECT_EQ(spawned.child.process_handle, 0);
  EXPECT_EQ(platform::has_exited(spawned.child), std::nullopt);
}

TEST(Win32Process, MissingProgramIsASystemError) {
  platform::SpawnSpec spec;
  spec.program = platform::executable_path().parent_path() / "no-such-launcher.exe";
  spec.pipe_stdout = true;
  try {
    platform::spawn(spec);
    FAIL() << "spawn succeeded";
  } catch (const std::system_error& e) {
    // The code is the Win32 error itself, not a generic failure value.
    EXPECT_EQ(e.code().value(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(std::string(e.what()).empty());
  }
}

TEST(Win32Process, KillTreeRunsTaskkillWithForceTreeAndPidAndEndsTheTree) {
  TempDir dir;
  const fs::path log = dir.path() / "taskkill.log";
  // The taskkill that kill_tree starts writes its arguments to this log, and a word describing its
  // console to the next file.
  ScopedEnv log_env("VELMO_TEST_TASKKILL_LOG", log.string());
  // No console window flashes up on the person's screen while the tree is ended.
  const fs::path console = dir.path() / "console.txt";
  ScopedEnv console_env("VELMO_TEST_TASKKILL_CONSOLE", console.string());
  platform::Spawned spawned = start_child({"grandchild", "flush", "sleep", "60000"});
  // Reads only to the first newline. The child prints its grandchild's pid before a 60-second
  // sleep, so reading to the end would block for the whole sleep.
  const std::string out = read_until(*spawned.stdout_pipe, "\n");
  ASSERT_EQ(out.rfind("GRANDCHILD=", 0), 0u) << out;
  // 11 is the length of "GRANDCHILD=".
  const DWORD grandchild = std::stoul(out.substr(11));

  platform::kill_tree(spawned.child);

  // Exactly one taskkill run, with these arguments in this order, for the child's pid.
  EXPECT_EQ(test_support::read_file(log), "/F /T /PID " + std::to_string(spawned.child.pid) + "\n");
  EXPECT_EQ(test_support::read_file(console), "hidden");
  EXPECT_EQ(platform::has_exited(spawned.child), std::optional<bool>(true));
  EXPECT_TRUE(process_gone(grandchild));
  platform::close_pipe(*spawned.stdout_pipe);
  platform::release(spawned.child);
}

// taskkill /T finds descendants by their parent, so one whose parent has already ended escapes
// it; the child's job does not.
TEST(Win32Process, KillTreeAndReleaseEndDescendantsWhoseParentHasEnded) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    bool kill;
  };
  const std::vector<Case> cases = {
      {"ended by kill_tree", {"orphan", "flush", "sleep", "60000"}, true},
      {"left behind by a child that ended by itself", {"orphan", "flush", "exit", "0"}, false},
  };
  // Each case gets its own folder and log, so the two runs share nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv log_env("VELMO_TEST_TASKKILL_LOG", (dir.path() / "taskkill.log").string());
    platform::Spawned spawned = start_child(c.steps);
    // The text read up to ORPHAN-PARENT= must already include the orphan's GRANDCHILD= pid.
    const std::string out = read_until(*spawned.stdout_pipe, "ORPHAN-PARENT=");
    const std::size_t at = out.find("GRANDCHILD=");
    ASSERT_NE(at, std::string::npos) << out;
    const DWORD orphan = std::stoul(out.substr(at + 11));
    if (c.kill) {
      platform::kill_tree(spawned.child);
    } else {
      platform::wait_exit(spawned.child);
      // Before release, the orphan must still run: a zero-timeout wait that times out proves it.
      HANDLE still_there = OpenProcess(SYNCHRONIZE, FALSE, orphan);
      ASSERT_NE(still_there, nullptr) << "the orphan must outlive its parents until the release";
      EXPECT_EQ(WaitForSingleObject(still_there, 0), static_cast<DWORD>(WAIT_TIMEOUT));
      CloseHandle(still_there);
    }
    platform::close_pipe(*spawned.stdout_pipe);
    platform::release(spawned.child);
    // In both cases the orphan is gone once release returns, even when the child ended by itself.
    EXPECT_TRUE(process_gone(orphan));
  }
}

// A handle that the shell, or a library inside it, made inheritable stays with the shell: a child
// gets its standard handles and nothing else, or a log file or socket would stay open for as long
// as the hub server runs.
TEST(Win32Process, ChildInheritsItsStandardHandlesAndNoOther) {
  // An inheritable manual-reset event that starts unsignalled; its handle value is passed to the
  // child as text.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE event = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(event));
  platform::Spawned spawned = start_child({"set-event", value, "say", "standard output works"});
  // The output pipe is one of the standard handles: it reached the child.
  const std::string out = read_all(*spawned.stdout_pipe);
  EXPECT_NE(out.find("standard output works"), std::string::npos) << out;
  EXPECT_NE(out.find("SET-EVENT=failed"), std::string::npos) << out;
  // The event is still unsignalled, so the child never held a usable copy of the handle.
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << out;
  platform::wait_exit(spawned.child);
  platform::release(spawned.child);
  CloseHandle(event);
}

TEST(Win32Process, RunAndWaitFindsTheProgramByNameAndPassesEachArgumentIntact) {
  TempDir dir;
  const fs::path log = dir.path() / "powershell.log";
  ScopedEnv log_env("FAKE_POWERSHELL_LOG", log.string());
  ScopedEnv exit_env("FAKE_POWERSHELL_EXIT", "3");
  const std::vector<std::string> args = {
      "plain",           "two words",    "",          "say \"hi\"",      R"(C:\dir with space\)",
      R"(back\\"slash)", R"(trailing\)", "tab\there", "O'Brien \xC3\xB1"};
  platform::SpawnSpec spec;
  spec.program = "powershell";
  spec.args = args;
  spec.no_window = true;
  // run_and_wait returns the program's exit code, here the 3 set in the environment.
  EXPECT_EQ(platform::run_and_wait(spec), 3);
  std::string expected;
  for (const std::string& a : args) expected += a + "\n";
  // The program logs each argument it received on its own line, so the log matches only if every
  // argument arrived intact.
  EXPECT_EQ(test_support::read_file(log), expected);
}

TEST(Win32Process, NoWindowGivesTheProgramAConsoleWithoutAWindow) {
  TempDir dir;
  const fs::path console = dir.path() / "console.txt";
  ScopedEnv console_env("VELMO_TEST_POWERSHELL_CONSOLE", console.string());
  ScopedEnv exit_env("FAKE_POWERSHELL_EXIT", "0");
  // The same program runs twice; only no_window changes its console report from "other" to
  // "hidden".
  for (const bool no_window : {true, false}) {
    platform::SpawnSpec spec;
    spec.program = "powershell";
    spec.no_window = no_window;
    EXPECT_EQ(platform::run_and_wait(spec), 0);
    EXPECT_EQ(test_support::read_file(console), no_window ? "hidden" : "other");
  }
}

TEST(Win32Process, ProgramsByNameComeFromPathButNeverFromTheWorkingFolder) {
  TempDir dir;
  const fs::path planted = dir.path() / "cwd";
  const fs::path on_path = dir.path() / "bin";
  fs::create_directories(planted);
  fs::create_directories(on_path);
  fs::copy_file(child_program(), planted / "velmo-test-tool.exe");
  const fs::path old_cwd = fs::current_path();
  // A copy sits in the working folder, yet spawning it by name must throw, so the working folder
  // is never searched.
  fs::current_path(planted);
  platform::SpawnSpec spec;
  spec.program = "velmo-test-tool";
  spec.args = {"exit", "5"};
  EXPECT_THROW(platform::run_and_wait(spec), std::system_error);

  fs::copy_file(child_program(), on_path / "velmo-test-tool.exe");
  // A relative entry precedes the real folder. The program must still be found through the
  // absolute folder and exit with 5.
  ScopedEnv path("PATH", "relative-folder;" + on_path.string() + ";" +
                             test_support::get_env("PATH").value_or(""));
  EXPECT_EQ(platform::run_and_wait(spec), 5);
  // Restores the working folder changed above so later tests run from the original one.
  fs::current_path(old_cwd);
}

}  // namespace
