#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <string_view>

#include "fatal.h"
#include "supervisor_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Alive: the process exists and is not a zombie.
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

class SupervisorPosix : public test_support::SupervisorTest {
 protected:
  // A hub server with a descendant in a session of its own and a double-forked one.
  std::vector<pid_t> spawn_tree(const std::string& tag) {
    const fs::path dir = tmp.path() / tag;
    fs::create_directories(dir);
    spawn("session-child:" + (dir / "session").string() +
          ";double-fork:" + (dir / "daemon").string() + ";pid:" + (dir / "hub").string() + ";hang");
    std::vector<pid_t> pids;
    for (const char* name : {"hub", "session", "daemon"}) {
      pids.push_back(static_cast<pid_t>(std::stol(wait_for_file(dir / name))));
    }
    for (pid_t pid : pids) EXPECT_TRUE(alive(pid)) << pid;
    return pids;
  }
};

TEST_F(SupervisorPosix, RestartEndsTheWholeOldTree) {
  const std::vector<pid_t> old_tree = spawn_tree("old");
  set_script("hang");
  restart_agent(app, port, agent, token);
  for (pid_t pid : old_tree) EXPECT_FALSE(alive(pid)) << pid;
  std::lock_guard<std::mutex> guard(agent->lock);
  ASSERT_TRUE(agent->child.has_value());
  EXPECT_TRUE(alive(static_cast<pid_t>(agent->child->pid)));
}

TEST_F(SupervisorPosix, ExitEndsTheWholeTree) {
  const std::vector<pid_t> tree = spawn_tree("tree");
  end_agent_on_exit(*agent);
  for (pid_t pid : tree) EXPECT_FALSE(alive(pid)) << pid;
  std::lock_guard<std::mutex> guard(agent->lock);
  EXPECT_FALSE(agent->child.has_value());
}

// Makes the reading of one process's /proc/PID/stat fail from its second time on, that is in the
// middle of a tree kill, once its first scan has found and stopped it; undone at the end of scope.
class FailingReader {
 public:
  FailingReader(pid_t victim, bool throws) {
    platform::set_proc_read_fault([this, victim, throws](std::uint32_t pid, const char* name) {
      if (pid != static_cast<std::uint32_t>(victim) || std::string_view(name) != "stat") {
        return false;
      }
      if (++reads_ < 2) return false;
      if (throws) throw std::runtime_error("reading failed");
      return true;
    });
  }
  ~FailingReader() { platform::set_proc_read_fault(nullptr); }
  int reads() const { return reads_; }

 private:
  std::atomic<int> reads_{0};
};

TEST_F(SupervisorPosix, TreeKillSurvivesAReaderThatFailsHalfWay) {
  // A process reaped between the open and the read of its /proc entry makes the read fail; any
  // other failure may come in the middle of a scan. Neither may leave the tree stopped for ever
  // (holding its ports) or lose the child.
  for (const bool throws : {false, true}) {
    for (const bool restart : {false, true}) {
      const std::string tag = std::string(throws ? "throws" : "fails") + (restart ? "-r" : "-e");
      SCOPED_TRACE(tag);
      const std::vector<pid_t> tree = spawn_tree(tag);
      {
        FailingReader fault(tree[1], throws);
        if (restart) {
          set_script("hang");
          EXPECT_NO_THROW(restart_agent(app, port, agent, token));
        } else {
          EXPECT_NO_THROW(end_agent_on_exit(*agent));
        }
        EXPECT_GE(fault.reads(), 2) << "the fault never struck";
      }
      for (pid_t pid : tree) {
        EXPECT_TRUE(test_support::wait_until([&] { return !alive(pid); })) << pid;
      }
      {
        std::lock_guard<std::mutex> guard(agent->lock);
        EXPECT_EQ(agent->child.has_value(), restart);
        if (agent->child) {
          EXPECT_TRUE(alive(static_cast<pid_t>(agent->child->pid)));
        }
      }
      end_agent_on_exit(*agent);
    }
  }
}

TEST_F(SupervisorPosix, EndlessLineCostsNeitherMemoryNorTimeAndTheNextLineCounts) {
  // 256 MiB without a line feed: read it as it comes, or look at it again at every read. (Wine's
  // pipes carry it too slowly for the Windows build; the reader is the same code there.)
  spawn("flood:268435456;out:;out:PORT=8081;hang");
  ASSERT_TRUE(test_support::wait_until([&] { return events->count("agent-ready") >= 1; }, 60s));
  EXPECT_EQ(events->payloads("agent-ready"), std::vector<std::string>{"8081"});
}

TEST_F(SupervisorPosix, LauncherThatCannotRunGivesTheSystemError) {
  const auto message = [&] {
    try {
      spawn("hang");
    } catch (const FatalError& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  fs::permissions(launcher, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(message(), "failed to spawn Velmo Hub sidecar: Permission denied");
  fs::remove(launcher);
  EXPECT_EQ(message(), "failed to spawn Velmo Hub sidecar: No such file or directory");
}

TEST_F(SupervisorPosix, LeftoversOfAHubServerThatEndedByItselfAreEnded) {
  // Its PostgreSQL, left behind, would hold the ports and the data folder's lock against the next
  // start. Both ways on: "Reintentar" (restart_agent) and the exit handling.
  for (const bool restart : {true, false}) {
    SCOPED_TRACE(restart ? "restart" : "exit");
    const fs::path dir = tmp.path() / (restart ? "restart" : "exit");
    fs::create_directories(dir);
    const std::size_t crashes = events->count("agent-crashed");
    spawn("double-fork:" + (dir / "daemon").string() + ";exit:0");
    const pid_t daemon = static_cast<pid_t>(std::stol(wait_for_file(dir / "daemon")));
    ASSERT_TRUE(
        test_support::wait_until([&] { return events->count("agent-crashed") > crashes; }, 20s));
    ASSERT_TRUE(alive(daemon)) << "the descendant outlives the hub server that ended";
    if (restart) {
      set_script("hang");
      restart_agent(app, port, agent, token);
    } else {
      end_agent_on_exit(*agent);
    }
    EXPECT_FALSE(alive(daemon));
    if (alive(daemon)) ::kill(daemon, SIGKILL);
    if (restart) {
      std::lock_guard<std::mutex> guard(agent->lock);
      ASSERT_TRUE(agent->child.has_value());
      EXPECT_TRUE(alive(static_cast<pid_t>(agent->child->pid))) << "the new hub server is spared";
    }
    end_agent_on_exit(*agent);
  }
}

TEST_F(SupervisorPosix, HubServerGetsNoDescriptorBeyondTheStandardThree) {
  // A descriptor without close-on-exec, as a linked library may open one.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const fs::path list = tmp.path() / "fds";
  spawn("fds:" + list.string() + ";hang");
  const std::string listed = wait_for_file(list);
  ::close(leaked);
  std::istringstream in(listed);
  std::vector<std::string> fds;
  for (std::string line; std::getline(in, line);) fds.push_back(line);
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << listed;
}

TEST_F(SupervisorPosix, WaitForAHubServerThatOutlivesSigkillIsBounded) {
  // A process in an uninterruptible wait does not die at once; here the signal is lost instead.
  spawn("hang");
  pid_t pid = 0;
  {
    std::lock_guard<std::mutex> guard(agent->lock);
    pid = static_cast<pid_t>(agent->child->pid);
  }
  platform::set_kill_wait_bound(std::chrono::milliseconds(500));
  platform::set_kill_fault([pid](std::uint32_t target) { return target == std::uint32_t(pid); });
  auto ended = std::async(std::launch::async, [&] { end_agent_on_exit(*agent); });
  const bool returned = ended.wait_for(60s) == std::future_status::ready;
  platform::set_kill_fault(nullptr);
  platform::set_kill_wait_bound(std::chrono::seconds(10));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(returned) << "the exit handling waits for ever";
  ended.wait();
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace
