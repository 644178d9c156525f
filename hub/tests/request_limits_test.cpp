// What one caller can do to the others: bodies beyond the cap, request heads beyond the limits,
// connections that hold on without finishing their request, and many connections at once.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/hub_process.h"

using hubtest::connect_to;
using hubtest::HubEnv;
using hubtest::HubProcess;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A kB figure of the process's /proc status ("VmRSS", "VmHWM").
long memory_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

}  // namespace

TEST(RequestLimits, ALargeBodyIsRefusedWithoutFillingMemoryOrStallingTheStatus) {
  HubEnv env;
  HubProcess hub(env);
  ASSERT_FALSE(hub.status().is_null());
  // The peak so far (the first-run password's hashing takes tens of MB) is set back to now.
  std::ofstream(("/proc/" + std::to_string(hub.pid()) + "/clear_refs").c_str()) << "5";
  long before = memory_kb(hub.pid(), "VmRSS");
  ASSERT_GT(before, 0);

  std::optional<httplib::Result> big;
  std::thread sender([&] {
    httplib::Client c = hub.client();
    c.set_write_timeout(60, 0);
    std::string body(64u << 20, ' ');
    big.emplace(c.Post("/api/backup/config", body, "application/json"));
  });
  // The poll answers while the large body is on its way.
  json s = hub.status();
  EXPECT_FALSE(s.is_null());
  sender.join();
  // The hub may close the connection before the whole body has gone out; when the client could
  // read an answer, it is the refusal with the page's CORS headers.
  ASSERT_TRUE(big.has_value());
  if (*big) {
    const httplib::Response& r = big->value();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(json::parse(r.body)["code"], "PAYLOAD_TOO_LARGE");
    EXPECT_EQ(r.get_header_value("Access-Control-Allow-Origin"), hubtest::kOrigin);
  }
  EXPECT_FALSE(hub.status().is_null());
  long peak = memory_kb(hub.pid(), "VmHWM");
  EXPECT_LT(peak - before, 16 * 1024) << "peak " << peak << " kB, before " << before << " kB";

  // Just under the cap is taken in and answered by the operation itself.
  std::string near_cap = json{{"destDir", std::string(60 * 1024, 'x')}}.dump();
  auto res = hub.client().Post("/api/backup/config", near_cap, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

TEST(RequestLimits, OversizedRequestHeadsAreRefusedWith431AndThePagesCorsHeaders) {
  HubEnv env;
  HubProcess hub(env);
  httplib::Headers many;
  for (int i = 0; i < 100; ++i) many.emplace("X-Field-" + std::to_string(i), "1");
  struct Case {
    const char* name;
    std::string path;
    httplib::Headers headers;
  };
  const Case cases[] = {
      {"one long header", "/api/status", {{"X-Filler", std::string(20000, 'b')}}},
      {"too many headers", "/api/status", many},
      {"long target", "/api/status?" + std::string(20000, 'a'), {}},
  };
  for (const auto& c : cases) {
    httplib::Client client("127.0.0.1", hub.port());
    httplib::Headers h = c.headers;
    h.emplace("Origin", hubtest::kOrigin);
    auto res = client.Get(c.path.c_str(), h);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 431) << c.name;
    EXPECT_EQ(json::parse(res->body).value("code", ""), "HEADERS_TOO_LARGE") << c.name;
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), hubtest::kOrigin) << c.name;
  }
}

TEST(RequestLimits, AHugeRequestHeadIsRefusedWithoutFillingMemory) {
  HubEnv env;
  HubProcess hub(env);
  ASSERT_FALSE(hub.status().is_null());
  // The peak so far (the first-run password's hashing) is set back to now.
  std::ofstream(("/proc/" + std::to_string(hub.pid()) + "/clear_refs").c_str()) << "5";

  int fd = connect_to(hub.port());
  ASSERT_GE(fd, 0);
  // 60 MiB of header lines, sent while the answer is read.
  std::thread sender([fd, port = hub.port()] {
    std::string start = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nOrigin: velmo://localhost\r\n";
    if (::send(fd, start.data(), start.size(), MSG_NOSIGNAL) < 0) return;
    std::string lines;
    for (int i = 0; i < 1024; ++i)
      lines += "X-Filler-" + std::to_string(i) + ": " + std::string(50, 'z') + "\r\n";
    for (std::size_t sent = 0; sent < (60u << 20); sent += lines.size()) {
      if (::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL) < 0) return;
    }
  });
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);

  EXPECT_EQ(answer.rfind("HTTP/1.1 431", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("Access-Control-Allow-Origin: velmo://localhost"), std::string::npos);
  EXPECT_NE(answer.find("\"code\":\"HEADERS_TOO_LARGE\""), std::string::npos);
  EXPECT_FALSE(hub.status().is_null());
  long peak = memory_kb(hub.pid(), "VmHWM");
  EXPECT_LT(peak, 100 * 1024) << "peak " << peak << " kB";
}

TEST(RequestLimits, ConnectionsThatNeverFinishTheirRequestDoNotStallTheStatus) {
  HubEnv env;
  HubProcess hub(env);
  ASSERT_FALSE(hub.status().is_null());
  // More connections than the HTTP library has workers of its own, each sending a header line now
  // and then so that no read time-out ends it, until the status has answered.
  std::vector<int> slow;
  for (int i = 0; i < 24; ++i) {
    int fd = connect_to(hub.port());
    ASSERT_GE(fd, 0);
    std::string start =
        "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(hub.port()) + "\r\n";
    ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(start.size()));
    slow.push_back(fd);
  }
  std::atomic<bool> answered{false};
  std::thread trickle([&] {
    while (!answered) {
      for (int fd : slow) ::send(fd, "X-A: b\r\n", 8, MSG_NOSIGNAL);
      std::this_thread::sleep_for(1s);
    }
  });
  httplib::Client c = hub.client();
  c.set_read_timeout(60, 0);
  auto res = c.Get("/api/status");
  answered = true;
  trickle.join();
  for (int fd : slow) ::close(fd);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

namespace {

// Connections that each send a header line a second and never finish their request.
class SlowClients {
 public:
  SlowClients(std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      int fd = connect_to(port);
      if (fd < 0) continue;
      std::string start =
          "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
      ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
      fds_.push_back(fd);
    }
    trickle_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!done_) {
        for (int fd : fds_) ::send(fd, "X-A: b\r\n", 8, MSG_NOSIGNAL | MSG_DONTWAIT);
        wake_.wait_for(lock, 1s);
      }
    });
  }
  ~SlowClients() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    trickle_.join();
    for (int fd : fds_) ::close(fd);
  }
  std::size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread trickle_;
};

struct IdleClients {
  IdleClients(std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      int fd = connect_to(port);
      if (fd >= 0) fds.push_back(fd);
    }
  }
  ~IdleClients() {
    for (int fd : fds) ::close(fd);
  }
  std::vector<int> fds;
};

// The test itself holds more than a thousand connections.
void raise_own_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

TEST(RequestLimits, SlowAndIdleClientsLeaveStatusBackupsAndStopAnswering) {
  raise_own_descriptor_limit();
  HubEnv env;
  HubProcess hub(env);
  ASSERT_EQ(hub.wait_status([](const json& s) { return s["server"] == "RUNNING"; })["server"],
            "RUNNING");
  // On the web port, which any device of the restaurant's network reaches, and on the control
  // port, which any program of this machine reaches.
  SlowClients slow_web(env.server_port, 100);
  SlowClients slow_control(hub.port(), 100);
  IdleClients idle(hub.port(), 1000);
  ASSERT_EQ(slow_control.size(), 100u);
  ASSERT_EQ(idle.fds.size(), 1000u);

  httplib::Client c = hub.client();
  c.set_read_timeout(20, 0);
  auto status = c.Get("/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  auto backups = c.Get("/api/backup/status");
  ASSERT_TRUE(backups);
  EXPECT_EQ(backups->status, 200);
  auto stop = c.Post("/api/stop", "", "application/json");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200);
  // The web server stops although clients hold connections to it.
  json s = hub.wait_status([](const json& st) { return st["server"] == "STOPPED"; });
  EXPECT_EQ(s["server"], "STOPPED") << s.dump();
}

TEST(RequestLimits, TheHubEndsOnRequestWithSlowClientsConnected) {
  HubEnv env;
  HubProcess hub(env);
  ASSERT_EQ(hub.wait_status([](const json& s) { return s["server"] == "RUNNING"; })["server"],
            "RUNNING");
  SlowClients slow_web(env.server_port, 2);
  SlowClients slow_control(hub.port(), 2);
  ASSERT_EQ(slow_web.size(), 2u);
  // The connections are being served (the status answers past them) when the request comes.
  ASSERT_FALSE(hub.status().is_null());
  auto code = hub.terminate_within(10s);
  ASSERT_TRUE(code.has_value()) << "the hub was still running 10 s after SIGTERM";
  EXPECT_EQ(*code, 0);
}
