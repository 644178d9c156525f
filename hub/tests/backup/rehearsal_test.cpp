// The restore rehearsal with a real PostgreSQL: a good backup is proven and marked, a spoiled one
// fails with its reason, nothing of it is left behind (even after a kill), the live data never
// notices, it never runs beside a backup or a restore, and retention keeps what it proved.

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <future>
#include <random>
#include <thread>

#include "backup/archive_reader.h"
#include "backup/backup_fixture.h"
#include "backup/rehearsal.h"

namespace velmo_test {
namespace {

using json = nlohmann::json;

class Rehearsal : public BackupFixture {
 protected:
  std::vector<std::string> scratch_roles() {
    std::string out = sql("SELECT rolname FROM pg_roles WHERE starts_with(rolname, '" + db_ +
                          "_rehearsal_') ORDER BY 1");
    std::vector<std::string> names;
    std::stringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) names.push_back(line);
    }
    return names;
  }

  std::vector<std::string> scratch_folders() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home_)) {
      std::string name = e.path().filename().string();
      if (name.find("rehearsal-") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  void expect_no_scratch_left() {
    EXPECT_EQ(pg().databases_like(db_ + "_rehearsal_"), std::vector<std::string>{});
    EXPECT_EQ(scratch_roles(), std::vector<std::string>{});
    EXPECT_EQ(scratch_folders(), std::vector<std::string>{});
  }

  // The list entry of `path`.
  json entry_of(const fs::path& path) {
    for (const json& e : service().list()) {
      if (e["path"] == path.string()) return e;
    }
    ADD_FAILURE() << "not listed: " << path;
    return json::object();
  }

  fs::path automatic_backup() {
    json run = service().run_automatic_backup();
    EXPECT_EQ(run["status"], "OK") << run.dump();
    return run.value("path", "");
  }
};

// A good backup, made and rehearsed while the restaurant keeps writing: it passes (its counts are
// those of the dump's own snapshot, though orders came in meanwhile), says so in the list and the
// status (also after a restart), and leaves no scratch database, role or folder. The live
// database's sessions and the writer notice nothing.
TEST_F(Rehearsal, GoodBackupIsVerifiedWhileTheRestaurantWritesAndLeavesNothing) {
  write_restaurant_data();
  sql("CREATE SCHEMA kitchen");
  sql("CREATE TABLE kitchen.tickets AS SELECT g AS id, md5(g::text) AS note "
      "FROM generate_series(1, 5000) g");
  sql("CREATE INDEX ON kitchen.tickets (note)");
  const auto objects_before = snapshot(objects_);
  // A waiter keeps taking orders over the live database's own login throughout.
  std::atomic<bool> done{false};
  std::atomic<int> written{0}, refused{0};
  sql("GRANT ALL ON orders TO " + std::string(TestPostgres::kAppRole));
  std::thread writer([&] {
    PgConnection app = pg().app_connection();
    for (int id = 100; !done; ++id) {
      ProgramResult r =
          run_sql(app, db_, "INSERT INTO orders VALUES (" + std::to_string(id) + ", 'Pozole', 1)");
      (r.exit_code == 0 ? written : refused)++;
    }
  });
  while (written == 0 && refused == 0) std::this_thread::yield();
  const fs::path backup = automatic_backup();
  const int written_before_rehearsal = written;
  BackupAnswer answer = service().rehearse();
  const int written_during_rehearsal = written - written_before_rehearsal;
  done = true;
  writer.join();
  ASSERT_FALSE(backup.empty());
  ArchiveSummary summary = read_backup_manifest(backup);
  ASSERT_TRUE(summary.manifest && summary.manifest->table_rows);
  ASSERT_EQ(summary.manifest->table_rows->size(), 2u);
  EXPECT_EQ(summary.manifest->table_rows->at(0), (TableRows{"kitchen", "tickets", 5000}));
  EXPECT_GT(summary.manifest->table_rows->at(1).rows, 3u);

  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body["status"], "OK") << answer.body.dump();
  EXPECT_GT(written_during_rehearsal, 0);
  EXPECT_EQ(refused.load(), 0) << "the live database refused a write during the rehearsal";
  EXPECT_EQ(sql("SELECT count(*) FROM orders"), std::to_string(3 + written.load()) + "\n");
  EXPECT_EQ(sql("SELECT datallowconn FROM pg_database WHERE datname = current_database()"), "t\n");
  EXPECT_EQ(snapshot(objects_), objects_before);
  expect_no_scratch_left();

  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "right away");
    if (restarted) restart_service();
    json entry = entry_of(backup);
    EXPECT_TRUE(entry["verifiedAt"].is_string()) << entry.dump();
    EXPECT_TRUE(entry["verifyError"].is_null()) << entry.dump();
    json rehearsal = service().status()["rehearsal"];
    EXPECT_EQ(rehearsal["status"], "OK");
    EXPECT_TRUE(rehearsal["errorMessage"].is_null());
    EXPECT_EQ(rehearsal["backupCreatedAt"], entry["createdAt"]);
    EXPECT_EQ(rehearsal["ranAt"], entry["verifiedAt"]);
  }
}

// A backup whose dump was spoiled before its archive was written (so every checksum matches the
// spoiled bytes) fails its rehearsal with the reason, shown in the list and the status; so does a
// copy in which PostgreSQL's checker finds damaged pages.
TEST_F(Rehearsal, SpoiledDumpFailsWithItsReason) {
  write_restaurant_data();
  // PostgreSQL's programs, but with a pg_amcheck that finds damage.
  const fs::path damaged_bin = root_ / "bin-with-damage";
  fs::create_directories(damaged_bin);
  for (const auto& e : fs::directory_iterator(VELMO_PG_BIN_DIR)) {
    fs::create_symlink(e.path(), damaged_bin / e.path().filename());
  }
  fs::remove(damaged_bin / "pg_amcheck");
  write_file(damaged_bin / "pg_amcheck",
             "#!/bin/sh\necho 'btree index \"orders_pkey\": block 1 is not a valid page'\n"
             "exit 2\n");
  fs::permissions(damaged_bin / "pg_amcheck",
                  fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    std::string reason;
    fs::path bin_dir = VELMO_PG_BIN_DIR;
  } cases[] = {
      {"cut short",
       [](const fs::path& dump) { fs::resize_file(dump, fs::file_size(dump) * 2 / 3); },
       "la base de datos del respaldo no se pudo cargar por completo"},
      // A whole dump, but of the database with an order missing: only the counts tell.
      {"a row missing",
       [this](const fs::path& dump) {
         sql("DELETE FROM orders WHERE id = 3");
         ProgramResult r = dump_database(pg().connection(), db_, dump);
         ASSERT_EQ(r.exit_code, 0) << r.errors;
         sql("INSERT INTO orders VALUES (3, 'Flan napolitano', 1)");
       },
       "la tabla orders de la copia restaurada tiene 2 filas y el respaldo registró 3"},
      {"pages the checker finds damaged", [](const fs::path&) {},
       "pg_amcheck encontró daños en la copia restaurada", damaged_bin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service_.reset();
    BackupDeps d = deps();
    d.spoil_dump = c.spoil;
    d.pg_bin_dir = c.bin_dir;
    service_ = std::make_unique<BackupService>(d);
    const fs::path backup = automatic_backup();
    ASSERT_FALSE(backup.empty());
    ASSERT_FALSE(verify_backup_archive(backup).error) << "the checksums match the spoiled dump";

    BackupAnswer answer = service().rehearse();
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(answer.body["status"], "ERROR");
    EXPECT_EQ(answer.body["errorMessage"], c.reason);
    json entry = entry_of(backup);
    EXPECT_TRUE(entry["verifiedAt"].is_null());
    EXPECT_EQ(entry["verifyError"], c.reason);
    json rehearsal = service().status()["rehearsal"];
    EXPECT_EQ(rehearsal["status"], "ERROR");
    EXPECT_EQ(rehearsal["errorMessage"], c.reason);
    EXPECT_EQ(rehearsal["backupCreatedAt"], entry["createdAt"]);
    expect_no_scratch_left();
  }
  EXPECT_EQ(orders(), "1|Tacos al pastor|3\n2|Horchata|2\n3|Flan napolitano|1\n");
}

// A rehearsal ended by a kill (a power cut, a closed hub) with its scratch copies in place: the
// next start removes them all.
TEST_F(Rehearsal, KilledHalfWayLeavesNothingAfterTheNextStart) {
  write_restaurant_data();
  automatic_backup();
  for (const char* point : {"folder-made", "loaded"}) {
    SCOPED_TRACE(point);
    service_.reset();
    pid_t pid = fork();
    if (pid == 0) {
      BackupDeps d = deps();
      d.on_rehearsal_step = [point](std::string_view reached) {
        if (reached == point) raise(SIGKILL);
      };
      BackupService svc(d);
      svc.rehearse();
      _exit(3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "never reached the point";
    EXPECT_FALSE(scratch_folders().empty());
    if (std::string(point) == "loaded") {
      EXPECT_EQ(pg().databases_like(db_ + "_rehearsal_").size(), 1u);
      EXPECT_EQ(scratch_roles().size(), 1u);
    }
    // PostgreSQL is not there at first: the folders go at once, the database once it runs.
    postgres_running_ = false;
    BackupDeps d = deps();
    d.pg_port = free_port();
    service_ = std::make_unique<BackupService>(d);
    EXPECT_EQ(scratch_folders(), std::vector<std::string>{});
    service_.reset();
    postgres_running_ = true;
    service().finish_interrupted_restore();
    expect_no_scratch_left();
    EXPECT_EQ(orders(), "1|Tacos al pastor|3\n2|Horchata|2\n3|Flan napolitano|1\n");
  }
}

// Never beside a backup or a restore: each is refused while the other runs, both ways.
TEST_F(Rehearsal, NeverRunsBesideABackupOrARestore) {
  write_restaurant_data();
  const fs::path backup = automatic_backup();
  const std::string busy = "Ya hay un respaldo o una restauración en curso. Espera a que termine.";
  auto elsewhere = [](auto call) { return std::async(std::launch::async, call).get(); };

  // While the rehearsal runs.
  service_.reset();
  BackupDeps d = deps();
  json backup_meanwhile, restore_meanwhile;
  d.on_rehearsal_step = [&](std::string_view reached) {
    if (reached != "loaded") return;
    backup_meanwhile = elsewhere([&] { return service().back_up_now(usb_.string()); });
    restore_meanwhile = elsewhere([&] { return service().restore(backup.string(), true).body; });
  };
  // While a backup runs, and while a restore runs.
  BackupAnswer rehearsal_in_backup, rehearsal_in_restore;
  d.spoil_dump = [&](const fs::path&) {
    rehearsal_in_backup = elsewhere([&] { return service().rehearse(); });
  };
  d.on_restore_step = [&](std::string_view reached) {
    if (reached == "dump-loaded") {
      rehearsal_in_restore = elsewhere([&] { return service().rehearse(); });
    }
  };
  service_ = std::make_unique<BackupService>(d);

  EXPECT_EQ(service().rehearse().body["status"], "OK");
  EXPECT_EQ(backup_meanwhile["status"], "ERROR");
  EXPECT_EQ(backup_meanwhile["errorMessage"], busy);
  EXPECT_EQ(restore_meanwhile["error"], busy);
  EXPECT_TRUE(backups_in(usb_).empty());

  EXPECT_EQ(service().back_up_now(usb_.string())["status"], "OK");
  EXPECT_EQ(rehearsal_in_backup.status, 409);
  EXPECT_EQ(rehearsal_in_backup.body["error"], busy);

  EXPECT_EQ(service().restore(backup.string(), true).status, 200);
  EXPECT_EQ(rehearsal_in_restore.status, 409);
  EXPECT_EQ(rehearsal_in_restore.body["error"], busy);
}

// The retention rule keeps the newest backup whose rehearsal passed, however many newer ones
// there are, and lets it go once a newer one is proven.
TEST_F(Rehearsal, RetentionKeepsTheNewestVerifiedBackup) {
  write_restaurant_data();
  ASSERT_EQ(service().configure({{"destDir", usb_.string()}, {"retention", 1}}).status, 200);
  const fs::path proven = automatic_backup();
  ASSERT_EQ(service().rehearse().body["status"], "OK");
  const fs::path second = automatic_backup();
  const fs::path third = automatic_backup();
  auto sorted = [](std::vector<fs::path> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(backups_in(usb_), sorted({proven, third}));
  ASSERT_EQ(service().rehearse().body["status"], "OK");
  const fs::path fourth = automatic_backup();
  EXPECT_EQ(backups_in(usb_), sorted({third, fourth}));
  (void)second;
}

// The weekly rule: a rehearsal follows the automatic backup once a week has passed since the
// last one, and not before.
TEST_F(Rehearsal, WeeklyRehearsalRunsOnlyWhenAWeekHasPassed) {
  write_restaurant_data();
  automatic_backup();
  service().rehearse_if_due();
  json first = service().status()["rehearsal"];
  ASSERT_EQ(first["status"], "OK") << first.dump();
  automatic_backup();
  service().rehearse_if_due();
  EXPECT_EQ(service().status()["rehearsal"], first) << "ran again within the week";

  // A week later (the record says so).
  json record = json::parse(read_file(home_ / "rehearsals.json"));
  record["latest"]["ranAt"] = "2020-01-01T03:00:00Z";
  write_file(home_ / "rehearsals.json", record.dump());
  restart_service().rehearse_if_due();
  EXPECT_NE(service().status()["rehearsal"]["ranAt"], "2020-01-01T03:00:00Z");
}

// A small file system of its own at `dir` (a tmpfs) whose size can be changed; only root may.
struct SmallDisk {
  fs::path where;
  bool mounted = false;
  SmallDisk(const fs::path& dir, const std::string& size) : where(dir) {
    fs::create_directories(dir);
    mounted =
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0;
  }
  bool resize(const std::string& size) {
    return ::mount("tmpfs", where.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(where.c_str(), MNT_DETACH);
  }
};

// The space warnings on disks that are really short, and gone once they grow.
TEST_F(Rehearsal, SpaceWarningsAppearOnAShortDiskAndGoWhenRoomIsMade) {
  SmallDisk data_disk(home_, "96m");
  SmallDisk stick(usb_, "40m");
  if (!data_disk.mounted || !stick.mounted) GTEST_SKIP() << "cannot mount a small file system";
  write_restaurant_data();
  std::mt19937 gen(7);
  std::string photo(3 << 20, '\0');
  for (auto& c : photo) c = static_cast<char>(gen());
  write_file(objects_ / "menu" / "photo.jpg", photo);
  ASSERT_EQ(service().configure({{"destDir", usb_.string()}}).status, 200);
  const fs::path backup = automatic_backup();
  ASSERT_FALSE(backup.empty());
  const std::uint64_t size = fs::file_size(backup);
  // Another backup and a half fit on the stick.
  write_file(usb_ / "music.mp3", std::string(fs::space(usb_).available - size * 3 / 2, 'm'));

  service().refresh_space_warnings();
  json warnings = service().status()["spaceWarnings"];
  ASSERT_EQ(warnings.size(), 2u) << warnings.dump();
  EXPECT_EQ(warnings[0],
            (json{{"kind", "DEST_FOLDER"}, {"folder", usb_.string()}, {"backupsLeft", 1}}));
  EXPECT_EQ(warnings[1]["kind"], "DATA_DISK");
  EXPECT_EQ(warnings[1]["freeBytes"], fs::space(home_).available);

  fs::remove(usb_ / "music.mp3");
  ASSERT_TRUE(data_disk.resize("4g"));
  service().refresh_space_warnings();
  EXPECT_EQ(service().status()["spaceWarnings"], json::array());
}

}  // namespace
}  // namespace velmo_test
