// The services' lifecycle: a real PostgreSQL in a temporary folder at a free port, and a
// stand-in for MinIO.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cctype>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "port_check.h"
#include "support/hub_process.h"

using hubtest::HubEnv;
using hubtest::HubProcess;
using nlohmann::json;

namespace {

bool settled(const json& s) {
  for (const char* k : {"postgres", "minio", "server"}) {
    if (s[k] == "STARTING" || s[k] == "STOPPING") return false;
  }
  return true;
}

// Runs psql as a client of the hub's database; answers its exit code and output.
std::pair<int, std::string> psql(const HubEnv& env, const std::string& password,
                                 const std::string& database, const std::string& sql,
                                 const std::string& user = "postgres") {
  std::string command =
      "PGPASSWORD='" + password +
      "' PGCONNECT_TIMEOUT=5 '" VELMO_PG_BIN_DIR "/psql' -X -At -h 127.0.0.1 -p " +
      std::to_string(env.pg_port) + " -U " + user + " -d " + database + " -c \"" + sql + "\" 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  int status = p ? ::pclose(p) : -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TEST(Postgres, StartsStopsAndStartsAgainWithTheRestaurantsDatabase) {
  HubEnv env;
  env.use_real_postgres();
  auto hub = std::make_unique<HubProcess>(env);
  json s = hub->wait_status(settled, std::chrono::seconds(120));
  ASSERT_EQ(s["postgres"], "RUNNING") << s.dump();
  EXPECT_TRUE(s["postgresError"].is_null());

  // The application's login has the password of hub.env, checked with scram-sha-256; the
  // database "velmo" exists; only 127.0.0.1 is listened on. The rules file is read by the hub's
  // own superuser, whose password is kept in the data folder.
  auto [code, out] = psql(env, env.pg_password, "velmo", "SHOW listen_addresses");
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "127.0.0.1\n");
  auto [bad_code, bad_out] = psql(env, "wrong-password", "velmo", "SELECT 1");
  EXPECT_NE(bad_code, 0);
  EXPECT_NE(bad_out.find("password authentication failed"), std::string::npos) << bad_out;
  std::string maintenance_password = read_file(env.data_home / "postgres-maintenance-password");
  while (!maintenance_password.empty() &&
         std::isspace(static_cast<unsigned char>(maintenance_password.back())))
    maintenance_password.pop_back();
  auto [hba_code, hba] = psql(env, maintenance_password, "postgres",
                              "SELECT DISTINCT auth_method FROM pg_hba_file_rules", "velmo_hub");
  EXPECT_EQ(hba, "scram-sha-256\n");
  (void)hba_code;
  struct stat st {};
  ASSERT_EQ(::stat((env.data_home / "data" / "postgres" / "PG_VERSION").c_str(), &st), 0);
  auto initialised_at = st.st_mtime;

  // Stop: reverse order, a fast shutdown, the port is free again.
  auto res = hub->client().Post("/api/stop");
  ASSERT_TRUE(res);
  s = hub->wait_status(settled, std::chrono::seconds(60));
  EXPECT_EQ(s["postgres"], "STOPPED");
  EXPECT_FALSE(port_accepts(env.pg_port));
  EXPECT_NE(env.logs().find("received fast shutdown request"), std::string::npos);

  // Start again: the same cluster, not a new one.
  hub->client().Post("/api/start");
  s = hub->wait_status(settled, std::chrono::seconds(60));
  EXPECT_EQ(s["postgres"], "RUNNING") << s.dump();
  EXPECT_EQ(psql(env, env.pg_password, "velmo", "SELECT 1").first, 0);
  ASSERT_EQ(::stat((env.data_home / "data" / "postgres" / "PG_VERSION").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, initialised_at);

  // The hub asked to end stops PostgreSQL on its way out.
  EXPECT_EQ(hub->terminate(), 0);
  EXPECT_FALSE(port_accepts(env.pg_port));

  // No secret reached a log.
  std::string logs = env.logs();
  EXPECT_EQ(logs.find(env.pg_password), std::string::npos);
  EXPECT_EQ(logs.find(env.token), std::string::npos);
  EXPECT_EQ(logs.find(env.minio_key), std::string::npos);
}

TEST(Postgres, ATakenPortIsAnErrorThatNamesIt) {
  HubEnv env;
  env.use_real_postgres();
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(env.pg_port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  HubProcess hub(env);
  json s = hub.wait_status(settled);
  EXPECT_EQ(s["postgres"], "ERROR");
  EXPECT_EQ(s["postgresError"], "El puerto " + std::to_string(env.pg_port) +
                                    " de PostgreSQL ya está en uso por otro programa.");
  // Nothing was created in the data folder.
  EXPECT_FALSE(std::filesystem::exists(env.data_home / "data" / "postgres" / "PG_VERSION"));
  ::close(blocker);
}

TEST(Minio, StartsWithItsSettingsAndNoticesAnUnexpectedEnd) {
  HubEnv env;
  env.use_minio_stand_in();
  HubProcess hub(env);
  json s = hub.wait_status(settled);
  ASSERT_EQ(s["minio"], "RUNNING") << s.dump() << env.logs();

  json started = json::parse(read_file(env.data_home / "data" / "minio" / "started.json"));
  EXPECT_EQ(started["address"], "127.0.0.1:" + std::to_string(env.minio_port));
  EXPECT_EQ(started["console"], "127.0.0.1:" + std::to_string(env.minio_port + 1));
  EXPECT_EQ(started["dataDir"], (env.data_home / "data" / "minio").string());
  EXPECT_EQ(started["rootPassword"], env.minio_key);
  EXPECT_EQ(started["controlTokenSeen"], false);  // children never see the control token

  // Stop ends the process; start brings a new one.
  hub.client().Post("/api/stop");
  s = hub.wait_status(settled);
  EXPECT_EQ(s["minio"], "STOPPED") << env.logs();
  EXPECT_NE(::kill(started["pid"].get<int>(), 0), 0);
  hub.client().Post("/api/start");
  s = hub.wait_status(settled);
  ASSERT_EQ(s["minio"], "RUNNING") << s.dump() << env.logs();

  started = json::parse(read_file(env.data_home / "data" / "minio" / "started.json"));
  ::kill(started["pid"].get<int>(), SIGKILL);
  s = hub.wait_status([](const json& j) { return j["minio"] == "ERROR"; });
  EXPECT_EQ(s["minio"], "ERROR");
  EXPECT_NE(s["minioError"].get<std::string>().find("MinIO se detuvo de forma inesperada"),
            std::string::npos);
}
