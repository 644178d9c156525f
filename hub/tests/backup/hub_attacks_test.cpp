// What a crafted backup file or a hostile chosen folder can do to the running hub server, tried
// over HTTP against its real PostgreSQL: run a program on restore, unpack beyond its stated size,
// steer the hub's writes through a planted link; and the modes of what the hub writes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "backup/archive_writer.h"
#include "backup/manifest.h"
#include "backup/pg_tools.h"
#include "backup/time_text.h"
#include "sha256.h"
#include "support/hub_process.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

json post(httplib::Client& client, const std::string& path, const json& body, int& status) {
  auto res = client.Post(path.c_str(), body.dump(), "application/json");
  EXPECT_TRUE(res) << path;
  if (!res) return json();
  status = res->status;
  return json::parse(res->body, nullptr, false);
}

struct RunningHub {
  hubtest::HubEnv env;
  std::unique_ptr<hubtest::HubProcess> hub;
  PgConnection pg;

  explicit RunningHub(std::uint64_t file_size_limit = 0) {
    env.use_real_postgres();
    env.use_minio_stand_in();
    env.file_size_limit = file_size_limit;
    hub = std::make_unique<hubtest::HubProcess>(env);
    json s = hub->wait_status([](const json& j) { return j["postgres"] == "RUNNING"; });
    EXPECT_EQ(s["postgres"], "RUNNING") << s.dump();
    // The hub's own superuser: the web application's login may not create databases.
    std::ifstream secret(env.data_home / "postgres-maintenance-password");
    std::string password;
    secret >> password;
    pg = PgConnection{VELMO_PG_BIN_DIR, env.pg_port, "velmo_hub", password};
  }
  httplib::Client client() const {
    httplib::Client c = hub->client();
    c.set_read_timeout(180);
    return c;
  }
  std::string sql(const std::string& database, const std::string& statement) {
    ProgramResult r = run_sql(pg, database, statement);
    EXPECT_EQ(r.exit_code, 0) << statement << "\n" << r.errors;
    return r.output;
  }
  // Restaurant data to compare before and after an attack.
  std::string seed() {
    sql("velmo", "CREATE TABLE tables_open (id int PRIMARY KEY, waiter text)");
    sql("velmo", "INSERT INTO tables_open VALUES (1, 'Lucía'), (2, 'Mateo')");
    return rows();
  }
  std::string rows() { return sql("velmo", "SELECT * FROM tables_open ORDER BY id"); }
};

std::string random_name() {
  std::random_device rd;
  return std::to_string(rd()) + std::to_string(rd());
}

// A zip holding the manifest and one database.dump member written as given.
void write_zip(const fs::path& out, const json& manifest, const std::string& dump,
               bool compress_dump) {
  int err = 0;
  zip_t* za = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  std::string manifest_text = manifest.dump();
  zip_source_t* m = zip_source_buffer(za, manifest_text.data(), manifest_text.size(), 0);
  ASSERT_GE(zip_file_add(za, kManifestName, m, 0), 0);
  zip_source_t* d = zip_source_buffer(za, dump.data(), dump.size(), 0);
  zip_int64_t idx = zip_file_add(za, kDumpName, d, 0);
  ASSERT_GE(idx, 0);
  ASSERT_EQ(zip_set_file_compression(za, static_cast<zip_uint64_t>(idx),
                                     compress_dump ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 9),
            0);
  ASSERT_EQ(zip_close(za), 0);
}

json manifest_for(std::uint64_t size, const std::string& sha) {
  return {{"format", "velmo-hub-backup"},
          {"formatVersion", 1},
          {"createdAt", "2026-01-02T03:04:05Z"},
          {"appVersion", "0.1.0"},
          {"kind", "manual"},
          {"members", json::array({{{"name", kDumpName}, {"size", size}, {"sha256", sha}}})}};
}

}  // namespace

TEST(HubAttacks, ARestoredDumpCannotRunAProgram) {
  RunningHub h;
  const std::string before = h.seed();
  // A database whose restore runs a program: a check on a table calls a function that, outside
  // the database it was made in, asks the server to run a command; loading the table's rows runs
  // the check.
  const fs::path marker = fs::path("/tmp") / ("velmo-restore-marker-" + random_name());
  h.sql("postgres", "CREATE DATABASE crafted");
  h.sql("crafted",
        "CREATE FUNCTION pwn(int) RETURNS boolean LANGUAGE plpgsql AS $f$ BEGIN "
        "IF pg_catalog.current_database() <> 'crafted' THEN EXECUTE 'COPY (SELECT 1) TO PROGRAM "
        "''touch " +
            marker.string() + "'''; END IF; RETURN true; END $f$");
  h.sql("crafted", "CREATE TABLE t (x int CHECK (public.pwn(x)))");
  h.sql("crafted", "INSERT INTO t VALUES (1)");
  const fs::path work = h.env.root / "crafted";
  fs::create_directories(work / "objects");
  ProgramResult dumped = dump_database(h.pg, "crafted", work / "crafted.dump");
  ASSERT_EQ(dumped.exit_code, 0) << dumped.errors;
  // Loaded by the superuser, the dump does run the program: the fixture is a real attack.
  h.sql("postgres", "CREATE DATABASE crafted_check");
  restore_database(h.pg, "crafted_check", work / "crafted.dump");
  ASSERT_TRUE(fs::exists(marker)) << "the crafted dump runs no program even for the superuser";
  fs::remove(marker);
  BackupManifest manifest;
  manifest.created_at = "2026-01-02T03:04:05Z";
  manifest.app_version = "0.1.0";
  const fs::path archive = work / "velmo-backup-crafted.zip";
  ASSERT_FALSE(
      write_backup_archive(archive, manifest, work / "crafted.dump", work / "objects", {}));

  httplib::Client client = h.client();
  int status = 0;
  json answer = post(client, "/api/backup/restore",
                     {{"path", archive.string()}, {"skipSafetySnapshot", true}}, status);
  EXPECT_EQ(status, 500) << answer.dump();
  EXPECT_FALSE(fs::exists(marker)) << "the dump ran a program";
  // Refused for the reason that matters: the restoring role may not run programs.
  EXPECT_NE(h.env.logs().find("external program"), std::string::npos) << h.env.logs();
  std::error_code ec;
  fs::remove(marker, ec);
  EXPECT_EQ(h.rows(), before);
  // Neither the staging database nor its role stays behind.
  EXPECT_EQ(h.sql("postgres",
                  "SELECT count(*) FROM pg_database WHERE datname LIKE 'velmo\\_restore\\_%'"),
            "0\n");
  EXPECT_EQ(
      h.sql("postgres", "SELECT count(*) FROM pg_roles WHERE rolname LIKE 'velmo\\_restorer\\_%'"),
      "0\n");
}

TEST(HubAttacks, AnArchiveThatLiesAboutASizeIsRefusedBeforeAnythingIsWritten) {
  // Nothing the hub writes may pass 32 MB: a hub that unpacked the member would be stopped by
  // the limit and the call would fail without an answer.
  RunningHub h(32u << 20);
  const std::string before = h.seed();
  const std::string huge(200u << 20, '\0');  // deflates to a few hundred kB
  const std::string small_sha = std::string(64, 'a');
  Sha256 huge_hash;
  huge_hash.update(huge);
  struct Case {
    const char* name;
    json manifest;
    bool compress;
  };
  const Case cases[] = {
      {"a small size over a large member", manifest_for(1000, small_sha), true},
      {"the member's real size, compressed", manifest_for(huge.size(), huge_hash.hex_digest()),
       true},
      {"a stored member larger than stated", manifest_for(1000, small_sha), false},
  };
  httplib::Client client = h.client();
  for (const auto& c : cases) {
    const fs::path archive = h.env.root / ("velmo-backup-" + random_name() + ".zip");
    if (c.compress) {
      write_zip(archive, c.manifest, huge, true);
    } else {
      write_zip(archive, c.manifest, std::string(4u << 20, 'x'), false);
    }
    int status = 0;
    json inspected = post(client, "/api/backup/inspect", {{"path", archive.string()}}, status);
    EXPECT_EQ(status, 400) << c.name << " " << inspected.dump();
    json restored = post(client, "/api/backup/restore",
                         {{"path", archive.string()}, {"skipSafetySnapshot", true}}, status);
    EXPECT_EQ(status, 400) << c.name << " " << restored.dump();
    EXPECT_EQ(h.rows(), before) << c.name;
    fs::remove(archive);
  }
  EXPECT_FALSE(h.hub->status().is_null()) << "the hub is still there";
}

TEST(HubAttacks, ALinkPlantedAtTheNextBackupNameIsNotFollowed) {
  ASSERT_EQ(::geteuid(), 0u) << "the attack matters when the hub runs as root";
  RunningHub h;
  h.seed();
  // A folder where every account can create names, like a shared drive.
  const fs::path usb = h.env.root / "usb";
  const fs::path victims = h.env.root / "victims";
  fs::create_directories(usb);
  fs::create_directories(victims);
  fs::permissions(usb, fs::perms::all | fs::perms::sticky_bit);
  // Links at every name the hub could use in the next two minutes, its partial names included,
  // each pointing at a file that does not exist yet.
  SystemTime now = std::chrono::system_clock::now();
  std::set<std::string> planted;
  int n = 0;
  for (int second = -2; second < 120; ++second) {
    std::string base = "velmo-backup-" + file_stamp_utc(now + std::chrono::seconds(second));
    for (const std::string& name :
         {base + ".zip", base + "-2.zip", base + ".zip.partial", base + ".zip.dump.partial"}) {
      fs::create_symlink(victims / std::to_string(n++), usb / name);
      planted.insert(name);
    }
  }
  httplib::Client client = h.client();
  int status = 0;
  json run = post(client, "/api/backup/now", {{"destDir", usb.string()}}, status);
  ASSERT_EQ(status, 200);
  ASSERT_EQ(run["status"], "OK") << run.dump();
  EXPECT_TRUE(fs::is_empty(victims)) << "the hub wrote through a planted link";
  const fs::path made = run["path"].get<std::string>();
  EXPECT_EQ(made.parent_path(), usb);
  struct stat st {};
  ASSERT_EQ(::lstat(made.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& name : planted) EXPECT_TRUE(fs::is_symlink(usb / name)) << name;
  for (const auto& e : fs::directory_iterator(usb)) {
    if (e.is_symlink()) continue;
    EXPECT_EQ(e.path(), made) << "nothing else of the hub's stays behind";
  }
}

TEST(HubAttacks, EverythingTheHubWritesIsOwnerOnly) {
  RunningHub h;
  const std::string before = h.seed();
  const fs::path usb = h.env.root / "usb";
  fs::create_directories(usb);
  std::set<fs::path> existing;
  for (const fs::path& top : {h.env.data_home, h.env.temp_dir, usb}) {
    existing.insert(top);
    for (const auto& e : fs::recursive_directory_iterator(top)) existing.insert(e.path());
  }

  httplib::Client client = h.client();
  int status = 0;
  json run = post(client, "/api/backup/now", {{"destDir", usb.string()}}, status);
  ASSERT_EQ(run["status"], "OK") << run.dump();
  json cfg = post(client, "/api/backup/config", {{"destDir", usb.string()}}, status);
  EXPECT_EQ(status, 200) << cfg.dump();
  h.sql("velmo", "UPDATE tables_open SET waiter = 'nadie'");
  json restored = post(client, "/api/backup/restore",
                       {{"path", run["path"]}, {"skipSafetySnapshot", false}}, status);
  ASSERT_EQ(status, 200) << restored.dump() << h.env.logs();
  EXPECT_EQ(h.rows(), before);
  // The restore answers once the restored data is live; the data it replaced is removed after.
  auto replaced_data_left = [&] {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(h.env.data_home, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find(".old-") != std::string::npos || name.find(".restore-") != std::string::npos) {
        return true;
      }
    }
    return ec.value() != 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (replaced_data_left() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(replaced_data_left()) << h.env.logs();

  int checked = 0;
  for (const fs::path& top : {h.env.data_home, h.env.temp_dir, usb}) {
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      if (existing.count(e.path()) != 0 || e.is_symlink()) continue;
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 077, 0u)
          << e.path() << " has mode " << std::oct << (st.st_mode & 0777);
      ++checked;
    }
  }
  EXPECT_GT(checked, 3) << "the backup, the safety copy, the settings and the logs";
}

TEST(HubAttacks, TheDatabaseToolsGetNoneOfTheHubsSecrets) {
  hubtest::HubEnv env;
  // The PostgreSQL programs, with a pg_dump that notes its environment before it runs.
  const fs::path bin = env.root / "pgsql-bin";
  fs::create_directories(bin);
  for (const auto& e : fs::directory_iterator(VELMO_PG_BIN_DIR)) {
    if (e.path().filename() != "pg_dump") fs::create_symlink(e.path(), bin / e.path().filename());
  }
  // pg_dump may run under the database's account: it notes into a folder that account can use.
  const fs::path notes = env.root / "notes";
  fs::create_directories(notes);
  fs::permissions(notes, fs::perms::all | fs::perms::sticky_bit);
  const fs::path noted = notes / "pg_dump.env";
  {
    std::ofstream script(bin / "pg_dump");
    script << "#!/bin/sh\n{ env; echo \"uid=$(id -u)\"; } > '" << noted.string() << "'\nexec '"
           << (fs::path(VELMO_PG_BIN_DIR) / "pg_dump").string() << "' \"$@\"\n";
  }
  fs::permissions(bin / "pg_dump", fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
  env.use_minio_stand_in();
  env.pg_bin_dir = bin;
  env.extra_env["VELMO_HUB_JWT_SECRET"] = "jwt-" + random_name();
  hubtest::HubProcess hub(env);
  json s = hub.wait_status([](const json& j) { return j["postgres"] == "RUNNING"; });
  ASSERT_EQ(s["postgres"], "RUNNING") << s.dump();
  httplib::Client client = hub.client();
  client.set_read_timeout(180);
  int status = 0;
  json run =
      post(client, "/api/backup/now", {{"destDir", (env.data_home / "backups").string()}}, status);
  ASSERT_EQ(run["status"], "OK") << run.dump();

  std::ifstream in(noted);
  std::stringstream text;
  text << in.rdbuf();
  const std::string seen = text.str();
  ASSERT_NE(seen.find("PGPASSWORD="), std::string::npos) << "pg_dump ran: " << seen;
  EXPECT_EQ(seen.find(env.token), std::string::npos);
  EXPECT_EQ(seen.find(env.extra_env["VELMO_HUB_JWT_SECRET"]), std::string::npos);
  EXPECT_EQ(seen.find(env.minio_key), std::string::npos);
  EXPECT_EQ(seen.find("VELMO_HUB_"), std::string::npos);
  if (::geteuid() == 0) {
    EXPECT_EQ(seen.find("uid=0\n"), std::string::npos) << "pg_dump ran as root";
  }
}
