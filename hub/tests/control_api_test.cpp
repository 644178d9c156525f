// The control interface as the dashboard sees it, against a real hub process without PostgreSQL
// and MinIO programs.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>

#include "support/hub_process.h"

using hubtest::HubEnv;
using hubtest::HubProcess;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// ERROR and STOPPED count as settled, so waiting for this passes even though PostgreSQL and MinIO
// cannot start here.
bool settled(const json& s) {
  return s["postgres"] != "STARTING" && s["minio"] != "STARTING" && s["server"] != "STARTING";
}

// Builds the request by hand so a test can set any method, path and headers, Host and Origin
// included. A body is attached when a content type is given or the method is POST, so every POST
// carries one, empty when none is given; Content-Type is set only when given. Each call opens its
// own client, and the returned result is false when no response came.
httplib::Result send(const HubProcess& hub, const std::string& method, const std::string& path,
                     const httplib::Headers& headers, const std::string& body = "",
                     const std::string& content_type = "") {
  httplib::Client c("127.0.0.1", hub.port());
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = headers;
  if (!content_type.empty() || method == "POST") {
    req.body = body;
    if (!content_type.empty()) req.set_header("Content-Type", content_type);
  }
  return c.send(req);
}

}  // namespace

TEST(ControlApi, StatusRecordNamesEveryServiceAndItsError) {
  HubEnv env;
  HubProcess hub(env);
  json s = hub.wait_status(settled);

  EXPECT_EQ(s["server"], "RUNNING");
  EXPECT_TRUE(s["serverError"].is_null());
  EXPECT_EQ(s["serverPort"], env.server_port);
  EXPECT_EQ(s["postgres"], "ERROR");
  // PostgreSQL's error must name the full path of the postgres program it looked for.
  EXPECT_NE(s["postgresError"].get<std::string>().find((env.pg_bin_dir / "postgres").string()),
            std::string::npos)
      << s["postgresError"];
  EXPECT_EQ(s["minio"], "ERROR");
  EXPECT_EQ(s["minioError"],
            "No se encontró MinIO en la carpeta " + env.minio_bin_dir.string() + ".");
  // Dotted digits with at least one dot: "1.4" and "2.0.13" match, "7" does not.
  EXPECT_TRUE(std::regex_match(s["appVersion"].get<std::string>(), std::regex(R"(\d+(\.\d+)+)")));
  EXPECT_TRUE(s["latestVersion"].is_null());  // the feed cannot be read

  // start and stop answer the same record.
  auto res = hub.client().Post("/api/stop");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  json stopping = json::parse(res->body);
  // Every key of the status record must be in stop's answer, the null errors and latestVersion
  // included.
  for (const char* key : {"postgres", "minio", "server", "postgresError", "minioError",
                          "serverError", "serverPort", "appVersion", "latestVersion"}) {
    EXPECT_TRUE(stopping.contains(key)) << key;
  }
  // The services stop one after the other, the server first: wait for the last of them.
  s = hub.wait_status([](const json& j) {
    return j["server"] == "STOPPED" && j["minio"] == "STOPPED" && j["postgres"] == "STOPPED";
  });
  EXPECT_EQ(s["server"], "STOPPED");
  EXPECT_EQ(s["postgres"], "STOPPED");
  EXPECT_EQ(s["minio"], "STOPPED");
  EXPECT_TRUE(s["minioError"].is_null());
  httplib::Client web("127.0.0.1", env.server_port);
  // The web port no longer answers, so the result holds no response.
  EXPECT_FALSE(web.Get("/app/"));

  res = hub.client().Post("/api/start");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The answer shows the start under way, or already done when the services start at once.
  std::string server = json::parse(res->body)["server"];
  EXPECT_TRUE(server == "STARTING" || server == "RUNNING") << server;
  s = hub.wait_status(settled);
  EXPECT_EQ(s["server"], "RUNNING");
  // MinIO is still missing, so the restart leaves it in ERROR while the server runs again.
  EXPECT_EQ(s["minio"], "ERROR");
}

TEST(ControlApi, RefusesOtherOriginsHostsAndChangesWithoutOrigin) {
  HubEnv env;
  HubProcess hub(env);
  hub.wait_status(settled);
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    httplib::Headers headers;
    int expected;
  };
  const Case cases[] = {
      {"status from the page", "GET", "/api/status", {{"Origin", hubtest::kOrigin}}, 200},
      {"status without origin", "GET", "/api/status", {}, 200},
      {"status as localhost",
       "GET",
       "/api/status",
       {{"Host", "localhost:" + std::to_string(hub.port())}},
       200},
      {"status from another page", "GET", "/api/status", {{"Origin", "http://evil.example"}}, 403},
      {"origin that only starts alike",
       "GET",
       "/api/status",
       {{"Origin", "velmo://localhost.evil"}},
       403},
      {"null origin", "POST", "/api/stop", {{"Origin", "null"}}, 403},
      {"stop without origin", "POST", "/api/stop", {}, 403},
      {"stop from another page", "POST", "/api/stop", {{"Origin", "http://127.0.0.1:8000"}}, 403},
      {"acknowledge without origin", "DELETE", "/api/first-run-credentials", {}, 403},
      {"rebound host name",
       "GET",
       "/api/status",
       {{"Host", "evil.example:" + std::to_string(hub.port())}},
       403},
      {"host at another port", "GET", "/api/status", {{"Host", "127.0.0.1:1"}}, 403},
      {"host without port", "GET", "/api/status", {{"Host", "127.0.0.1"}}, 403},
  };
  for (const auto& c : cases) {
    auto res = send(hub, c.method, c.path, c.headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.expected) << c.name;
    // A refusal carries an error text and no CORS header, so a browser does not hand it to another
    // page's script.
    if (c.expected == 403) {
      json body = json::parse(res->body);
      EXPECT_FALSE(body.value("error", "").empty()) << c.name;
      EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << c.name;
    } else {
      // An accepted answer echoes the page's origin only when the request sent an Origin;
      // otherwise the header is absent and get_header_value gives "".
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"),
                c.headers.count("Origin") ? hubtest::kOrigin : "")
          << c.name;
    }
  }
  // None of the refused stops reached the services.
  EXPECT_EQ(hub.status()["server"], "RUNNING");
}

// Each preflight asks for one method and, in some cases, a list of headers; header names are
// written in mixed case to show they are matched case-insensitively.
TEST(ControlApi, AnswersThePreflightsOfThePage) {
  HubEnv env;
  HubProcess hub(env);
  struct Case {
    const char* name;
    std::string path;
    std::string origin;
    std::string method;
    std::string headers;
    int expected;
  };
  const Case cases[] = {
      {"DELETE", "/api/first-run-credentials", hubtest::kOrigin, "DELETE", "", 204},
      {"JSON body", "/api/backup/config", hubtest::kOrigin, "POST", "content-type", 204},
      {"control token", "/api/admin-password/reset", hubtest::kOrigin, "POST",
       "X-Hub-Control-Token", 204},
      {"both headers", "/api/backup/now", hubtest::kOrigin, "POST",
       "Content-Type, x-hub-control-token", 204},
      {"another origin", "/api/first-run-credentials", "http://evil.example", "DELETE", "", 403},
      {"a header the page never sends", "/api/stop", hubtest::kOrigin, "POST", "x-other", 403},
      {"a method the page never uses", "/api/stop", hubtest::kOrigin, "PUT", "", 403},
  };
  for (const auto& c : cases) {
    httplib::Headers h = {{"Origin", c.origin}, {"Access-Control-Request-Method", c.method}};
    if (!c.headers.empty()) h.emplace("Access-Control-Request-Headers", c.headers);
    auto res = send(hub, "OPTIONS", c.path, h);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.expected) << c.name;
    if (c.expected != 204) continue;
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), hubtest::kOrigin) << c.name;
    // The requested method must appear in the allowed list, whatever else it contains.
    EXPECT_NE(res->get_header_value("Access-Control-Allow-Methods").find(c.method),
              std::string::npos)
        << c.name;
    // Both headers the page sends must be allowed, whichever of them the preflight asked for.
    std::string allowed = res->get_header_value("Access-Control-Allow-Headers");
    EXPECT_NE(allowed.find("Content-Type"), std::string::npos) << c.name;
    EXPECT_NE(allowed.find("X-Hub-Control-Token"), std::string::npos) << c.name;
  }
}

TEST(ControlApi, EveryCallButTheOpenReadsNeedsTheControlToken) {
  HubEnv env;
  HubProcess hub(env);
  hub.wait_status(settled);
  std::string wrong = env.token;
  // Changes only the last character, between '0' and '1', so the wrong token has the right length,
  // e.g. "...a7" becomes "...a0".
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Call {
    std::string method;
    std::string path;
    std::string body;  // JSON; sent with its Content-Type when not empty
    bool open;
  };
  // The folder exists and stays empty unless a backup call really runs.
  const std::string usb = (env.root / "usb").string();
  fs::create_directories(usb);
  const Call calls[] = {
      {"GET", "/api/status", "", true},
      {"GET", "/api/update/status", "", true},
      {"GET", "/api/backup/status", "", true},
      {"GET", "/api/backup/list", "", true},
      {"POST", "/api/start", "", false},
      {"POST", "/api/stop", "", false},
      {"GET", "/api/first-run-credentials", "", false},
      {"HEAD", "/api/first-run-credentials", "", false},
      {"DELETE", "/api/first-run-credentials", "", false},
      {"POST", "/api/admin-password/reset", "", false},
      {"POST", "/api/update/download", "", false},
      {"POST", "/api/backup/config", json{{"destDir", usb}, {"retention", 1}}.dump(), false},
      {"POST", "/api/backup/now", json{{"destDir", usb}}.dump(), false},
      {"POST", "/api/backup/inspect", json{{"path", usb + "/a.zip"}}.dump(), false},
      {"POST", "/api/backup/restore", json{{"path", usb + "/a.zip"}}.dump(), false},
      {"POST", "/api/backup/rehearse", "", false},
      {"GET", "/api/no-such-operation", "", false},
  };
  struct Token {
    const char* name;
    std::optional<std::string> value;
  };
  // Absent, empty, last character changed, cut short and one character too long: each must be
  // refused, so the whole token is compared.
  const Token refused[] = {{"no token", std::nullopt},
                           {"empty token", ""},
                           {"one digit off", wrong},
                           {"a prefix", env.token.substr(0, 32)},
                           {"longer", env.token + "0"}};
  for (const auto& call : calls) {
    for (const auto& t : refused) {
      std::string name = call.method + " " + call.path + " with " + t.name;
      httplib::Headers h = {{"Origin", hubtest::kOrigin}};
      if (t.value) h.emplace("X-Hub-Control-Token", *t.value);
      auto res = send(hub, call.method, call.path, h, call.body,
                      call.body.empty() ? "" : "application/json");
      ASSERT_TRUE(res) << name;
      // Open reads answer 200 whatever token is sent.
      if (call.open) {
        EXPECT_EQ(res->status, 200) << name;
        continue;
      }
      EXPECT_EQ(res->status, 401) << name;
      // The page reads the refusal like any other failure.
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), hubtest::kOrigin) << name;
      // A HEAD answer has no body to parse.
      if (call.method != "HEAD") {
        EXPECT_EQ(json::parse(res->body)["error"], "Token de control no válido.") << name;
      }
    }
  }
  // No refused call had an effect: the services run, the first-run password is still given out
  // and the automatic folder and retention are as they were.
  EXPECT_EQ(hub.status()["server"], "RUNNING");
  // The password is still given out, so the refused DELETE did not acknowledge it.
  json creds = json::parse(hub.client().Get("/api/first-run-credentials")->body);
  EXPECT_TRUE(creds["password"].is_string());
  json backups = json::parse(hub.client().Get("/api/backup/status")->body);
  EXPECT_NE(backups["destDir"], usb);
  EXPECT_NE(backups["retention"], 1);
  // Neither the refused backup nor the refused restore wrote into the folder.
  EXPECT_TRUE(fs::is_empty(usb));

  // With the token every call reaches its operation.
  for (const auto& call : calls) {
    auto res = send(hub, call.method, call.path,
                    {{"Origin", hubtest::kOrigin}, {"X-Hub-Control-Token", env.token}}, call.body,
                    call.body.empty() ? "" : "application/json");
    ASSERT_TRUE(res) << call.method << " " << call.path;
    // Any status but 401 passes, since some calls fail for their own reasons, such as the missing
    // a.zip or the unknown path.
    EXPECT_NE(res->status, 401) << call.method << " " << call.path;
  }
  backups = json::parse(hub.client().Get("/api/backup/status")->body);
  // The config call made with the token did change the automatic folder.
  EXPECT_EQ(backups["destDir"], usb);
}

TEST(ControlApi, FailuresAnswerTheErrorBody) {
  HubEnv env;
  HubProcess hub(env);
  auto res = hub.client().Get("/api/no-such-operation");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  json body = json::parse(res->body);
  EXPECT_TRUE(body["error"].is_string());
  EXPECT_FALSE(body["error"].get<std::string>().empty());

  // Nothing to download while the feed cannot be read.
  res = send(hub, "POST", "/api/update/download",
             {{"Origin", hubtest::kOrigin}, {"X-Hub-Control-Token", env.token}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  body = json::parse(res->body);
  EXPECT_EQ(body["error"], "No hay ninguna actualización disponible para descargar.");
  EXPECT_EQ(body["code"], "UPDATE_NOT_AVAILABLE");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
}

TEST(HubLaunch, RefusesToStartWithoutTheControlToken) {
  HubEnv env;
  env.with_token = false;
  auto r = hubtest::run_expecting_refusal(env);
  EXPECT_NE(r.exit_code, 0);
  // The hub must stop before it prints the PORT= line, and its error must name the missing
  // variable.
  EXPECT_EQ(r.out.find("PORT="), std::string::npos);
  EXPECT_NE(r.err.find("VELMO_HUB_CONTROL_TOKEN"), std::string::npos) << r.err;
}

TEST(WebServer, ServesTheWebApplicationOrSaysItIsNotInstalled) {
  {
    HubEnv env;
    HubProcess hub(env);
    hub.wait_status(settled);
    httplib::Client web("127.0.0.1", env.server_port);
    auto res = web.Get("/app/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_NE(res->body.find("La aplicación web del restaurante no está instalada."),
              std::string::npos);
    EXPECT_NE(res->get_header_value("Content-Type").find("text/html"), std::string::npos);
  }
  {
    HubEnv env;
    env.install_copy_with_webapp("<h1>Caja</h1>");
    HubProcess hub(env);
    hub.wait_status(settled);
    httplib::Client web("127.0.0.1", env.server_port);
    auto res = web.Get("/app/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "<h1>Caja</h1>");
    // A path that climbs out of the web folder with ".." and percent-encoded spaces must not be
    // served with 200.
    res = web.Get("/app/../../app-image/Velmo%20Hub/Velmo%20Hub");
    ASSERT_TRUE(res);
    EXPECT_NE(res->status, 200);
  }
}

TEST(WebServer, ATakenPortIsAnErrorUntilItIsFree) {
  HubEnv env;
  auto blocker = std::make_unique<httplib::Server>();
  // The port is taken before the hub starts, so its first server start fails with the Spanish
  // message naming the port.
  ASSERT_TRUE(blocker->bind_to_port("127.0.0.1", env.server_port));
  std::thread blocker_thread([&] { blocker->listen_after_bind(); });

  HubProcess hub(env);
  json s = hub.wait_status(settled);
  EXPECT_EQ(s["server"], "ERROR");
  EXPECT_EQ(s["serverError"], "El puerto " + std::to_string(env.server_port) +
                                  " del servidor web ya está en uso por otro programa.");

  // Once the port is freed, a start request brings the server up and clears its error.
  blocker->stop();
  blocker_thread.join();
  hub.client().Post("/api/start");
  s = hub.wait_status([](const json& j) { return j["server"] == "RUNNING"; });
  EXPECT_EQ(s["server"], "RUNNING");
  EXPECT_TRUE(s["serverError"].is_null());
}
