// What one caller can do to the others: bodies beyond the cap, requests the HTTP library refuses
// by itself, and connections that hold on without finishing their request.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "support/hub_process.h"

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

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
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

TEST(RequestLimits, RefusalsOfTheHttpLibraryCarryThePagesCorsHeaders) {
  HubEnv env;
  HubProcess hub(env);
  struct Case {
    const char* name;
    std::string path;
    httplib::Headers headers;
    int expected;
  };
  const Case cases[] = {
      {"path too long", "/api/status?" + std::string(10000, 'a'), {}, 414},
      {"header too long", "/api/status", {{"X-Filler", std::string(10000, 'b')}}, 400},
  };
  for (const auto& c : cases) {
    httplib::Client client("127.0.0.1", hub.port());
    httplib::Headers h = c.headers;
    h.emplace("Origin", hubtest::kOrigin);
    auto res = client.Get(c.path.c_str(), h);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.expected) << c.name;
    EXPECT_FALSE(json::parse(res->body).value("error", "").empty()) << c.name;
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), hubtest::kOrigin) << c.name;
  }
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
