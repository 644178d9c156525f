// What a service started by the hub inherits: its standard input, output and error, and nothing
// else of the hub's (its log, the sockets of requests under way); and, when the hub runs as root,
// not root's rights.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "support/hub_process.h"

using hubtest::connect_to;
using hubtest::HubEnv;
using hubtest::HubProcess;
using nlohmann::json;

namespace {

json started_record(const HubEnv& env) {
  std::ifstream in(env.data_home / "data" / "minio" / "started.json");
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str(), nullptr, false);
}

}  // namespace

TEST(ChildDescriptors, AServiceStartedWhileRequestsAreOpenGetsOnlyItsStandardDescriptors) {
  HubEnv env;
  env.use_minio_stand_in();
  HubProcess hub(env);
  auto running = [](const json& s) { return s["minio"] == "RUNNING" && s["server"] == "RUNNING"; };
  ASSERT_TRUE(running(hub.wait_status(running))) << env.logs();
  httplib::Client c = hub.client();
  ASSERT_TRUE(c.Post("/api/stop", "", "application/json"));
  auto stopped = [](const json& s) { return s["minio"] == "STOPPED" && s["server"] == "STOPPED"; };
  ASSERT_TRUE(stopped(hub.wait_status(stopped)));

  // Connections to both ports, with requests begun, while MinIO starts again.
  std::vector<int> open;
  for (std::uint16_t port : {hub.port(), env.server_port}) {
    for (int i = 0; i < 3; ++i) {
      int fd = connect_to(port);
      if (fd < 0) continue;
      ::send(fd, "GET /api/status HTTP/1.1\r\n", 26, MSG_NOSIGNAL);
      open.push_back(fd);
    }
  }
  ASSERT_TRUE(c.Post("/api/start", "", "application/json"));
  ASSERT_TRUE(running(hub.wait_status(running))) << env.logs();
  for (int fd : open) ::close(fd);

  json started = started_record(env);
  ASSERT_TRUE(started.is_object());
  std::vector<std::string> fds;
  for (const auto& [fd, target] : started["descriptors"].items()) fds.push_back(fd);
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << started["descriptors"].dump();

  if (::geteuid() == 0) {
    const passwd* account = ::getpwnam("velmohub");
    if (account == nullptr) account = ::getpwnam("nobody");
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(started["uid"], static_cast<int>(account->pw_uid));
  }
}
