// Backing up now, the automatic folder's settings, the last run's record and the retention of
// automatic backups.

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "backup/archive_reader.h"
#include "backup/backup_fixture.h"
#include "backup/time_text.h"

namespace velmo_test {
namespace {

using json = nlohmann::json;

TEST_F(BackupFixture, BackUpNowReportsEachFailureAndRemembersTheLastRun) {
  write_restaurant_data();
  fs::path a_file = root_ / "a-file";
  write_file(a_file, "x");
  struct Case {
    std::string dest;
    bool postgres_running;
    std::string message;
  } cases[] = {
      {(root_ / "unplugged-usb").string(), true,
       "La carpeta no existe: " + (root_ / "unplugged-usb").string()},
      {a_file.string(), true, "La ruta no es una carpeta: " + a_file.string()},
      {"relative/folder", true, "Indica la ruta completa de una carpeta."},
      // Not writable even for an administrator.
      {"/proc", true, "No se puede escribir en la carpeta: /proc"},
      {usb_.string(), false, "PostgreSQL no está en marcha. Inicia los servicios para respaldar."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    postgres_running_ = c.postgres_running;
    json run = service().back_up_now(c.dest);
    EXPECT_EQ(run["status"], "ERROR");
    EXPECT_EQ(run["errorMessage"], c.message);
    EXPECT_EQ(service().status()["lastRun"]["status"], "ERROR");
    EXPECT_EQ(service().status()["lastRun"]["errorMessage"], c.message);
  }
  EXPECT_TRUE(backups_in(usb_).empty());

  // The record survives a restart of the hub server.
  json last = restart_service().status()["lastRun"];
  EXPECT_EQ(last["status"], "ERROR");
  EXPECT_EQ(last["errorMessage"], cases[4].message);

  postgres_running_ = true;
  json ok = service().back_up_now(usb_.string());
  EXPECT_EQ(ok["status"], "OK") << ok.dump();
  EXPECT_TRUE(ok["errorMessage"].is_null());
  json status = restart_service().status();
  EXPECT_EQ(status["lastRun"]["status"], "OK");
  EXPECT_TRUE(status["lastRun"]["errorMessage"].is_null());
  EXPECT_TRUE(status["progress"].is_null());

  // The database's password is a secret: a failing tool must not put it into the log either.
  BackupDeps wrong = deps();
  wrong.pg_password = "wrong-" + pg().password();
  BackupService with_wrong_password(wrong);
  EXPECT_EQ(with_wrong_password.back_up_now(usb_.string())["status"], "ERROR");
  for (const auto& line : log_lines()) {
    EXPECT_EQ(line.find(wrong.pg_password), std::string::npos) << line;
  }
  EXPECT_EQ(backups_in(usb_).size(), 1u) << "the failed backup leaves no file";
}

TEST_F(BackupFixture, ConfigurationIsCheckedAndKept) {
  json status = service().status();
  EXPECT_EQ(status["destDir"], (home_ / "backups").string());
  EXPECT_EQ(status["defaultDestDir"], (home_ / "backups").string());
  EXPECT_TRUE(status["lastRun"].is_null());
  EXPECT_TRUE(status["nextScheduledRun"].is_null()) << "no schedule started yet";

  fs::path a_file = root_ / "a-file";
  write_file(a_file, "x");
  struct Case {
    json body;
    std::string message;
  } refused[] = {
      {json::object(), "Indica una carpeta para los respaldos automáticos."},
      {{{"destDir", 5}}, "Indica una carpeta para los respaldos automáticos."},
      {{{"destDir", (root_ / "missing").string()}},
       "La carpeta no existe: " + (root_ / "missing").string()},
      {{{"destDir", a_file.string()}}, "La ruta no es una carpeta: " + a_file.string()},
      {{{"destDir", "/proc"}}, "No se puede escribir en la carpeta: /proc"},
      {{{"destDir", usb_.string()}, {"retention", 0}},
       "La cantidad de respaldos automáticos a conservar debe ser un número entero mayor que "
       "cero."},
      {{{"destDir", usb_.string()}, {"retention", "3"}},
       "La cantidad de respaldos automáticos a conservar debe ser un número entero mayor que "
       "cero."},
      {{{"destDir", usb_.string()}, {"dailyAt", "25:00"}},
       "La hora del respaldo automático debe tener la forma HH:MM."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body.dump());
    BackupAnswer answer = service().configure(c.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body["error"], c.message);
  }
  EXPECT_EQ(service().status()["destDir"], (home_ / "backups").string()) << "nothing changed";

  BackupAnswer dest_only = service().configure({{"destDir", usb_.string()}});
  EXPECT_EQ(dest_only.status, 200);
  EXPECT_EQ(dest_only.body["retention"], 7) << "the default retention stays";
  ASSERT_EQ(service()
                .configure({{"destDir", usb_.string()}, {"retention", 3}, {"dailyAt", "22:30"}})
                .status,
            200);
  status = restart_service().status();
  EXPECT_EQ(status["destDir"], usb_.string());
  EXPECT_EQ(status["defaultDestDir"], (home_ / "backups").string());
  EXPECT_EQ(status["retention"], 3);
  EXPECT_EQ(status["dailyAt"], "22:30");

  service().start_schedule();
  auto next = parse_iso_utc(service().status()["nextScheduledRun"].get<std::string>());
  ASSERT_TRUE(next.has_value());
  auto now = std::chrono::system_clock::now();
  EXPECT_GT(*next, now);
  EXPECT_EQ(*next, next_daily_run(now - std::chrono::seconds(5), {22, 30}));
}

TEST_F(BackupFixture, FailedAutomaticBackupIsTriedAgainWithinTheHour) {
  write_restaurant_data();
  fs::path drive = root_ / "drive";
  fs::create_directories(drive);
  // The daily time an hour ago, so the next daily run is nearly a day away.
  std::time_t an_hour_ago = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() -
                                                                 std::chrono::hours(1));
  std::tm local{};
  localtime_r(&an_hour_ago, &local);
  char daily[8];
  std::snprintf(daily, sizeof daily, "%02d:%02d", local.tm_hour, local.tm_min);
  ASSERT_EQ(service().configure({{"destDir", drive.string()}, {"dailyAt", daily}}).status, 200);
  fs::remove_all(drive);  // unplugged before the night's run
  auto before = std::chrono::system_clock::now();
  json run = service().run_automatic_backup();
  EXPECT_EQ(run["status"], "ERROR");
  auto next = parse_iso_utc(service().status()["nextScheduledRun"].get<std::string>());
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(*next, before);
  EXPECT_LE(*next, std::chrono::system_clock::now() + std::chrono::hours(1));
}

TEST_F(BackupFixture, RetentionRemovesOnlyOldAutomaticBackups) {
  write_restaurant_data();
  fs::path folder = service().default_dest_dir();
  fs::create_directories(folder);
  ASSERT_EQ(service().configure({{"destDir", folder.string()}, {"retention", 2}}).status, 200);

  fs::path manual = service().back_up_now(folder.string()).value("path", "");
  ASSERT_FALSE(manual.empty());
  ASSERT_EQ(service().restore(manual.string(), false).status, 200);  // leaves a safety copy
  fs::path damaged = folder / "velmo-backup-19990101T000000Z.zip";
  write_file(damaged, "not a backup");
  fs::path other = folder / "holiday-photos.zip";
  write_file(other, "not ours");

  std::vector<fs::path> automatic;
  for (int i = 0; i < 4; ++i) {
    json run = service().run_automatic_backup();
    ASSERT_EQ(run["status"], "OK") << run.dump();
    automatic.push_back(run.value("path", ""));
  }

  // Backups made within one second share their time in the name; a name freed by the retention
  // may come back, so count by kind rather than by name.
  std::vector<fs::path> automatic_left;
  int safety_copies = 0;
  for (const auto& f : backups_in(folder)) {
    auto summary = read_backup_manifest(f);
    if (!summary.manifest) continue;
    if (summary.manifest->kind == BackupKind::PreRestoreSafety) ++safety_copies;
    if (summary.manifest->kind == BackupKind::Automatic) automatic_left.push_back(f);
  }
  EXPECT_EQ(safety_copies, 1);
  std::sort(automatic_left.begin(), automatic_left.end());
  std::vector<fs::path> newest = {automatic[2], automatic[3]};
  std::sort(newest.begin(), newest.end());
  EXPECT_EQ(automatic_left, newest);
  for (const auto& kept : {manual, damaged, other}) EXPECT_TRUE(fs::exists(kept)) << kept;

  // The list shows every backup of the folder, newest first; the foreign zip is not one.
  json list = service().list();
  ASSERT_EQ(list.size(), 5u) << list.dump();
  int damaged_entries = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i]["path"] == damaged.string()) {
      ++damaged_entries;
      EXPECT_EQ(list[i]["status"], "ERROR");
      continue;
    }
    EXPECT_EQ(list[i]["status"], "OK");
    if (i > 0 && list[i - 1]["path"] != damaged.string()) {
      EXPECT_GE(*parse_iso_utc(list[i - 1]["createdAt"]), *parse_iso_utc(list[i]["createdAt"]));
    }
  }
  EXPECT_EQ(damaged_entries, 1);
  EXPECT_NE(list.dump().find(automatic[3].string()), std::string::npos);
  json status = restart_service().status();
  EXPECT_EQ(status["lastRun"]["status"], "OK");
}

}  // namespace
}  // namespace velmo_test

namespace velmo_test {
namespace {

TEST_F(BackupFixture, MissedDailyBackupIsMadeOnceTheDatabaseRuns) {
  write_restaurant_data();
  ASSERT_EQ(service().configure({{"destDir", usb_.string()}, {"dailyAt", "03:00"}}).status, 200);
  // The last automatic backup is two days old: the machine was off at the last run times.
  service_.reset();
  fs::path settings_file = home_ / "backup-settings.json";
  json settings = json::parse(read_file(settings_file));
  auto now = std::chrono::system_clock::now();
  settings["lastAutomaticAt"] = iso_utc(now - std::chrono::hours(48));
  write_file(settings_file, settings.dump());

  postgres_running_ = false;
  service().start_schedule();
  json status = service().status();
  auto due = parse_iso_utc(status["nextScheduledRun"].get<std::string>());
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ(*due, last_daily_run(now, {3, 0})) << "due already, waiting for PostgreSQL";
  EXPECT_TRUE(status["lastRun"].is_null());

  // A new time of day leaves the make-up run due.
  ASSERT_EQ(service().configure({{"destDir", usb_.string()}, {"dailyAt", "22:30"}}).status, 200);
  EXPECT_EQ(service().status()["nextScheduledRun"], status["nextScheduledRun"]);

  // PostgreSQL runs now; any change of the settings wakes the schedule at once.
  postgres_running_ = true;
  ASSERT_EQ(service().configure({{"destDir", usb_.string()}}).status, 200);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (service().status()["lastRun"].is_null() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  status = service().status();
  ASSERT_FALSE(status["lastRun"].is_null());
  EXPECT_EQ(status["lastRun"]["status"], "OK") << status.dump();
  auto next = parse_iso_utc(status["nextScheduledRun"].get<std::string>());
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(*next, std::chrono::system_clock::now());
  auto files = backups_in(usb_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_backup_manifest(files[0]).manifest->kind, BackupKind::Automatic);
  service().stop();
  EXPECT_EQ(restart_service().status()["lastRun"]["status"], "OK");
}

}  // namespace
}  // namespace velmo_test

namespace velmo_test {
namespace {

// A drive too small for the backup: when the dump itself does not fit, and when the dump fits
// but the archive beside it does not. Needs a small file system of its own, which only an
// administrator can mount.
TEST_F(BackupFixture, FullDriveIsReportedAndLeavesNoFile) {
  write_restaurant_data();
  sql("CREATE TABLE notes AS SELECT g AS id, md5(g::text) || md5((g + 1)::text) AS note "
      "FROM generate_series(1, 30000) g");
  fs::path probe = root_ / "probe";
  fs::create_directories(probe);
  fs::path reference = service().back_up_now(probe.string()).value("path", "");
  ASSERT_FALSE(reference.empty());
  // The archive stores the dump as it is, so the dump is about the archive's size.
  std::uintmax_t dump_size = fs::file_size(reference);

  // The dump and the unfinished archive take shape in the data folder, so a drive needs room for
  // the finished archive only.
  for (double room : {0.5, 0.9}) {
    SCOPED_TRACE(room);
    fs::path drive = root_ / ("small-drive-" + std::to_string(static_cast<int>(room * 10)));
    fs::create_directories(drive);
    std::string size =
        "size=" +
        std::to_string(static_cast<std::uintmax_t>(static_cast<double>(dump_size) * room));
    if (geteuid() != 0 ||
        std::system(("mount -t tmpfs -o " + size + " velmo-test " + drive.string() + " 2>/dev/null")
                        .c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a small file system here";
    }
    struct Unmount {
      fs::path at;
      ~Unmount() { EXPECT_EQ(std::system(("umount " + at.string()).c_str()), 0); }
    } unmount{drive};
    json run = service().back_up_now(drive.string());
    EXPECT_EQ(run["status"], "ERROR");
    EXPECT_EQ(run["errorMessage"], "No queda espacio libre en el disco de destino.");
    EXPECT_TRUE(backups_in(drive).empty()) << "a failed backup leaves nothing behind";
  }
}

}  // namespace
}  // namespace velmo_test
