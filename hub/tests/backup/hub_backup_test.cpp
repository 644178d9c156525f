// Backups through the running hub server, as the dashboard uses them: its PostgreSQL, its
// restaurant database and its password, its control interface.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "backup/pg_tools.h"
#include "support/hub_process.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Posts `body` as JSON and records a non-fatal failure if no response comes back or the status
// differs from `expected`. With no response it returns an empty json; a body that isn't JSON is
// parsed without throwing, into a discarded value.
json post(httplib::Client& client, const std::string& path, const json& body, int expected = 200) {
  auto res = client.Post(path.c_str(), body.dump(), "application/json");
  EXPECT_TRUE(res) << path;
  if (!res) return json();
  EXPECT_EQ(res->status, expected) << path << " " << res->body;
  return json::parse(res->body, nullptr, false);
}

// Same as `post`, but the status must always be 200.
json get(httplib::Client& client, const std::string& path) {
  auto res = client.Get(path.c_str());
  EXPECT_TRUE(res) << path;
  if (!res) return json();
  EXPECT_EQ(res->status, 200) << path << " " << res->body;
  return json::parse(res->body, nullptr, false);
}

// The stand-in MinIO's starts and stops, each with the files its folder held then.
std::vector<std::string> minio_events(const hubtest::HubEnv& env) {
  std::ifstream in(env.data_home / "data" / "minio-events.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(HubBackups, BackUpAndRestoreThroughTheRunningHub) {
  hubtest::HubEnv env;
  env.use_real_postgres();
  env.use_minio_stand_in();
  hubtest::HubProcess hub(env);
  httplib::Client client = hub.client();
  // Gives each request up to 180 seconds, so backup and restore requests aren't cut off by the
  // client.
  client.set_read_timeout(180);
  ASSERT_TRUE(client.Post("/api/start"));
  // The assertion after each wait checks the returned status, so a wait that ends without reaching
  // the state fails there.
  json status = hub.wait_status([](const json& s) { return s["postgres"] == "RUNNING"; });
  ASSERT_EQ(status["postgres"], "RUNNING") << status.dump();
  status = hub.wait_status([](const json& s) { return s["minio"] == "RUNNING"; });
  ASSERT_EQ(status["minio"], "RUNNING") << status.dump();
  // `tacos.jpg` exists before the backup and should survive the restore.
  const fs::path objects = env.data_home / "data" / "minio";
  fs::create_directories(objects / "menu");
  std::ofstream(objects / "menu" / "tacos.jpg") << "picture";

  PgConnection pg{VELMO_PG_BIN_DIR, env.pg_port, "postgres", env.pg_password};
  // Records a failing statement but still returns its output, so later comparisons show what came
  // back.
  auto sql = [&](const std::string& statement) {
    ProgramResult r = run_sql(pg, "velmo", statement);
    EXPECT_EQ(r.exit_code, 0) << statement << "\n" << r.errors;
    return r.output;
  };
  sql("CREATE TABLE tables_open (id int PRIMARY KEY, waiter text)");
  sql("INSERT INTO tables_open VALUES (1, 'Lucía'), (2, 'Mateo')");
  // Taken before the backup; after the restore, the same query must print exactly this text again.
  const std::string before = sql("SELECT * FROM tables_open ORDER BY id");

  json backup_status = get(client, "/api/backup/status");
  const std::string folder = backup_status.value("defaultDestDir", "");
  EXPECT_EQ(backup_status["destDir"], folder);
  json run = post(client, "/api/backup/now", {{"destDir", folder}});
  ASSERT_EQ(run["status"], "OK") << run.dump();
  json list = get(client, "/api/backup/list");
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["status"], "OK");
  EXPECT_FALSE(list[0]["appVersion"].is_null());
  const std::string path = list[0]["path"];
  EXPECT_EQ(get(client, "/api/backup/status")["lastRun"]["status"], "OK");
  // No automatic backup yet, so nothing to rehearse; no rehearsal ran, the disks have room.
  EXPECT_TRUE(list[0]["verifiedAt"].is_null());
  EXPECT_TRUE(list[0]["verifyError"].is_null());
  EXPECT_TRUE(backup_status["rehearsal"].is_null());
  EXPECT_TRUE(backup_status["spaceWarnings"].is_array());
  // A backup made with `/api/backup/now` doesn't count as automatic, so the rehearsal finds
  // nothing and answers 409.
  json rehearsal = post(client, "/api/backup/rehearse", json::object(), 409);
  EXPECT_EQ(rehearsal["error"],
            "No hay ningún respaldo automático de este equipo en la carpeta de los respaldos "
            "automáticos.");

  // Both changes come after the backup, so the restore must undo both: the row update and the
  // extra picture.
  sql("UPDATE tables_open SET waiter = 'nadie'");
  std::ofstream(objects / "menu" / "added-later.jpg") << "later";
  // Only the events after this count are checked, so events from the start-up don't matter.
  const std::size_t events_before = minio_events(env).size();
  json inspected = post(client, "/api/backup/inspect", {{"path", path}});
  EXPECT_EQ(inspected["createdAt"], list[0]["createdAt"]);
  post(client, "/api/backup/restore", {{"path", path}, {"skipSafetySnapshot", false}});
  EXPECT_EQ(sql("SELECT * FROM tables_open ORDER BY id"), before);

  // MinIO was stopped while its folder was swapped, on the folder as it was, and started again
  // on the restored one.
  status = hub.wait_status([](const json& s) { return s["minio"] == "RUNNING"; });
  EXPECT_EQ(status["minio"], "RUNNING") << status.dump();
  std::vector<std::string> events = minio_events(env);
  // Exactly one stop and one start. The stop lists both pictures, which is the folder before the
  // swap. The start lists only `tacos.jpg`, which is the restored folder.
  ASSERT_EQ(events.size(), events_before + 2) << testing::PrintToString(events);
  EXPECT_EQ(events[events_before], "stop menu/added-later.jpg menu/tacos.jpg");
  EXPECT_EQ(events[events_before + 1], "start menu/tacos.jpg");

  list = get(client, "/api/backup/list");
  ASSERT_EQ(list.size(), 2u) << list.dump();
  // The list is ordered newest first.
  EXPECT_EQ(list[0]["preRestoreSafety"], true) << "the safety copy is the newest";
  EXPECT_EQ(list[1]["preRestoreSafety"], false);

  // An inspect request for a file that doesn't exist is answered with 400.
  json refused = post(client, "/api/backup/inspect", {{"path", folder + "/missing.zip"}}, 400);
  EXPECT_EQ(refused["error"], "El archivo de respaldo no existe.");

  hub.terminate();
  // Checked after the hub ends, so the full logs are read.
  EXPECT_EQ(env.logs().find(env.pg_password), std::string::npos);
}

}  // namespace
