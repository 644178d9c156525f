// The hub's one way to start programs: explicit environment, input and captured output, time
// limits that end the program's whole group, and failures reported rather than thrown.

#include "child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ChildSpec shell(const std::string& script) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.env = base_child_env();
  return spec;
}

RunOptions captured(std::chrono::milliseconds limit = 30s) {
  RunOptions o;
  o.capture = true;
  o.time_limit = limit;
  return o;
}

bool process_gone(pid_t pid) {
  // A zombie waiting for its new parent counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto paren = text.rfind(')');
  return !stat || paren == std::string::npos || text[paren + 2] == 'Z';
}

bool wait_until_gone(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(ChildProcess, GetsOnlyItsOwnEnvironmentAndItsInput) {
  // The hub's own environment holds the control token; a child never sees it.
  setenv("VELMO_HUB_CONTROL_TOKEN", "secret-token-of-the-test", 1);
  ChildSpec spec;
  spec.program = "/usr/bin/env";
  spec.env = {"ONLY=this"};
  ProgramResult env = run_child(spec, captured());
  unsetenv("VELMO_HUB_CONTROL_TOKEN");
  ASSERT_TRUE(env.started) << env.errors;
  EXPECT_EQ(env.exit_code, 0);
  EXPECT_EQ(env.output, "ONLY=this\n");

  ChildSpec echo = shell("cat; echo first >&2; echo second >&2; exit 3");
  echo.stdin_text = "from the hub";
  std::vector<std::string> lines;
  RunOptions options = captured();
  options.on_error_line = [&](const std::string& line) { lines.push_back(line); };
  ProgramResult r = run_child(echo, options);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.output, "from the hub");
  EXPECT_EQ(r.errors, "first\nsecond\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(r.timed_out);
}

TEST(ChildProcess, OutputGoesToItsFileWhenNotCaptured) {
  char tmpl[] = "/tmp/velmo-child-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path log = fs::path(tmpl) / "tool.log";
  ChildSpec spec = shell("echo out; echo err >&2");
  spec.output_file = log;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(run_child(spec, within(30s)).exit_code, 0);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "out\nerr\nout\nerr\n") << "appended, never replaced";
  fs::remove_all(tmpl);
}

TEST(ChildProcess, AServicesLogIsRotatedWhileItRunsAndKeepsItsNewestLines) {
  char tmpl[] = "/tmp/velmo-child-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path log = fs::path(tmpl) / "postgres.log";
  // A service that writes a lot and then goes on running, as PostgreSQL does for months.
  const int total = 20000;
  ChildSpec spec = shell("seq -f 'line %06g of the service' 0 " + std::to_string(total - 1) +
                         "; echo done >&2; exec sleep 600");
  spec.output_file = log;
  const LogLimits limits{16384, 3};
  spec.output_rotation = limits;
  StartedChild child = start_child(spec);
  ASSERT_GT(child.pid, 0) << child.error;
  auto current_text = [&] {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (current_text().find("done\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(child_exit_code(child.pid)) << "the service still runs";
  // Oldest first; a file passes its size by at most the one chunk read from the pipe that took
  // it over.
  std::vector<std::string> kept;
  for (int n = limits.generations; n >= 0; --n) {
    fs::path p = n == 0 ? log : fs::path(log.string() + "." + std::to_string(n));
    ASSERT_TRUE(fs::exists(p)) << p;
    EXPECT_LE(fs::file_size(p), limits.max_bytes + 65536) << p;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) kept.push_back(line);
  }
  EXPECT_FALSE(fs::exists(log.string() + "." + std::to_string(limits.generations + 1)));
  ASSERT_EQ(kept.back(), "done");
  kept.pop_back();
  ASSERT_GT(kept.size(), 1000u);
  char last[64];
  std::snprintf(last, sizeof last, "line %06d of the service", total - 1);
  EXPECT_EQ(kept.back(), last);
  // Nothing lost at any switch: the kept lines follow each other without a gap.
  for (std::size_t i = 1; i < kept.size(); ++i) {
    ASSERT_EQ(std::atoi(kept[i].c_str() + 5), std::atoi(kept[i - 1].c_str() + 5) + 1) << kept[i];
  }
  kill_child_group(child.pid);
  fs::remove_all(tmpl);
}

TEST(ChildProcess, OutputHandedOnAsItComesEndsTheProgramWhenRefused) {
  // A dump streamed into a backup on a stick that stops taking writes: the program is ended at
  // once, not left writing until its time limit.
  RunOptions o = captured(30s);
  std::size_t taken = 0;
  o.on_output = [&taken](std::string_view chunk) {
    taken += chunk.size();
    return taken < (1u << 20);
  };
  ProgramResult r = run_child(shell("yes 'a line of a dump'"), o);
  EXPECT_TRUE(r.started);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_GE(taken, 1u << 20);
  EXPECT_TRUE(r.output.empty()) << "handed on, not kept";
  EXPECT_FALSE(r.timed_out) << "ended when refused, not at its time limit";

  // Taken whole when the receiver keeps taking it.
  std::string all;
  o.on_output = [&all](std::string_view chunk) {
    all.append(chunk);
    return true;
  };
  r = run_child(shell("seq 1 100000"), o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(all.size(), 588895u);
  EXPECT_EQ(all.substr(all.size() - 7), "100000\n");
}

TEST(ChildProcess, AProgramPastItsTimeLimitIsEndedWithItsWholeGroup) {
  // The shell starts a helper of its own that keeps the output open, as a stuck tool's child
  // would; both must go.
  ChildSpec spec = shell("sleep 60 & echo $!; wait");
  auto start = std::chrono::steady_clock::now();
  ProgramResult r = run_child(spec, captured(1500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the limit must end the wait";
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_NE(r.exit_code, 0);
  pid_t helper = static_cast<pid_t>(std::atoi(r.output.c_str()));
  ASSERT_GT(helper, 0) << r.output;
  EXPECT_TRUE(wait_until_gone(helper)) << "the tool's own child outlived it";
}

TEST(ChildProcess, AProgramThatCannotStartIsAnErrorNotAnException) {
  ChildSpec missing;
  missing.program = "/nonexistent/pg_dump";
  missing.env = base_child_env();
  ProgramResult r;
  EXPECT_NO_THROW(r = run_child(missing, captured()));
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.errors.find("/nonexistent/pg_dump"), std::string::npos) << r.errors;

  StartedChild s;
  EXPECT_NO_THROW(s = start_child(missing));
  EXPECT_EQ(s.pid, -1);
  EXPECT_FALSE(s.error.empty());
}

TEST(ChildProcess, AServiceEndsWithTheHub) {
  // A stand-in hub starts a long-running child and is then killed outright: the child gets its
  // parent-death signal instead of living on.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t hub = fork();
  if (hub == 0) {
    ::close(fds[0]);
    StartedChild c = start_child(shell("sleep 60"));
    if (write(fds[1], &c.pid, sizeof c.pid) != sizeof c.pid) _exit(2);
    pause();
    _exit(0);
  }
  ::close(fds[1]);
  pid_t service = -1;
  ASSERT_EQ(read(fds[0], &service, sizeof service), static_cast<ssize_t>(sizeof service));
  ::close(fds[0]);
  ASSERT_GT(service, 0);
  EXPECT_FALSE(process_gone(service));
  kill(hub, SIGKILL);
  waitpid(hub, nullptr, 0);
  EXPECT_TRUE(wait_until_gone(service));
}

}  // namespace
