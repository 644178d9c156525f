// The contract of platform/process.h that the supervisor relies on, on every platform.

#include "platform/process.h"

#include <gtest/gtest.h>

#include <thread>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads until read_pipe returns zero or a negative value, then closes the pipe, so the caller must
// not read from it again.
std::string read_all(platform::ReadPipe pipe) {
  std::string out;
  char buffer[256];
  for (long got; (got = platform::read_pipe(pipe, buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(got));
  }
  platform::close_pipe(pipe);
  return out;
}

TEST(Process, StdoutPipeExitCodeAndEnd) {
  platform::SpawnSpec spec;
  spec.program = test_support::helper("fake_hub");
  spec.pipe_stdout = true;
  // The script prints a line, prints text with no newline, sleeps, then exits with 7. The child is
  // therefore still running at the first has_exited check, and the output ends without a newline.
  spec.env = {{"FAKE_HUB_SCRIPT", "out:one;raw:two;sleep:300;exit:7"}};
  platform::Spawned spawned = platform::spawn(spec);
  ASSERT_TRUE(spawned.stdout_pipe.has_value());
  EXPECT_EQ(platform::has_exited(spawned.child), std::optional<bool>(false));
  std::string out = read_all(*spawned.stdout_pipe);
  std::erase(out, '\r');  // text-mode output on Windows
  EXPECT_EQ(out, "one\ntwo");
  EXPECT_EQ(platform::wait_exit(spawned.child), 7);
  platform::release(spawned.child);
}

TEST(Process, HasExitedTurnsTrueWithoutWaiting) {
  platform::SpawnSpec spec;
  spec.program = test_support::helper("fake_hub");
  spec.env = {{"FAKE_HUB_SCRIPT", "exit:0"}};
  platform::Spawned spawned = platform::spawn(spec);
  // Without pipe_stdout, spawn returns no output pipe.
  EXPECT_FALSE(spawned.stdout_pipe.has_value());
  EXPECT_TRUE(test_support::wait_until(
      [&] { return platform::has_exited(spawned.child) == std::optional<bool>(true); }));
  // The second call must still answer true, so the first answer did not use up the exit.
  EXPECT_EQ(platform::has_exited(spawned.child), std::optional<bool>(true)) << "asked again";
  platform::release(spawned.child);
}

TEST(Process, AddedSettingsOverrideInOrder) {
  test_support::TempDir tmp;
  test_support::ScopedEnv inherited("VELMO_TEST_INHERITED", "from parent");
  test_support::ScopedEnv replaced("VELMO_TEST_REPLACED", "from parent");
  const fs::path env_file = tmp.path() / "env";
  platform::SpawnSpec spec;
  spec.program = test_support::helper("fake_hub");
  // The env step writes the child's environment to the file. A later entry with the same name
  // replaces both the earlier entry and the inherited value, so only "second" may appear, while
  // names given only by the parent still come through.
  spec.env = {{"FAKE_HUB_SCRIPT", "env:" + env_file.string()},
              {"VELMO_TEST_REPLACED", "first"},
              {"VELMO_TEST_ADDED", "added"},
              {"VELMO_TEST_REPLACED", "second"}};
  platform::Spawned spawned = platform::spawn(spec);
  EXPECT_EQ(platform::wait_exit(spawned.child), 0);
  platform::release(spawned.child);
  const std::string env = test_support::read_file(env_file);
  EXPECT_NE(env.find("VELMO_TEST_INHERITED=from parent\n"), std::string::npos) << env;
  EXPECT_NE(env.find("VELMO_TEST_REPLACED=second\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("VELMO_TEST_REPLACED=first"), std::string::npos) << env;
  EXPECT_EQ(env.find("VELMO_TEST_REPLACED=from parent"), std::string::npos) << env;
  EXPECT_NE(env.find("VELMO_TEST_ADDED=added\n"), std::string::npos) << env;
}

TEST(Process, MissingProgramThrows) {
  platform::SpawnSpec spec;
  spec.program = test_support::helper("no_such_helper");
  // A program that does not exist surfaces as an exception from spawn, not as a child that fails
  // later.
  EXPECT_THROW(platform::spawn(spec), std::system_error);
}

}  // namespace
