// A restore ended by a kill at any of its steps, as a power cut or a closed hub ends it, and the
// next start of the hub on the same data: the restaurant's data is then the old data or the
// restored data, database and objects together, the database takes connections, and nothing of
// the restore is left over.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "backup/backup_fixture.h"

namespace velmo_test {
namespace {

using json = nlohmann::json;

class RestoreRecovery : public BackupFixture {
 protected:
  // Runs a restore of `backup` in a child process standing in for the hub, which is killed
  // outright when the restore reaches `point`. Answers whether it got there.
  bool restore_killed_at(const fs::path& backup, const std::string& point,
                         std::uint16_t pg_port_at_kill = 0) {
    service_.reset();
    pid_t pid = fork();
    if (pid == 0) {
      BackupDeps d = deps();
      if (pg_port_at_kill != 0) d.pg_port = pg_port_at_kill;
      d.on_restore_step = [&point](std::string_view reached) {
        if (reached == point) raise(SIGKILL);
      };
      BackupService svc(d);
      svc.restore(backup.string(), true);
      _exit(3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  void expect_nothing_left_over() {
    EXPECT_EQ(pg().databases_like(db_ + "_"), std::vector<std::string>{});
    EXPECT_EQ(
        sql("SELECT count(*) FROM pg_roles WHERE starts_with(rolname, '" + db_ + "_restorer_')"),
        "0\n");
    EXPECT_EQ(sql("SELECT datallowconn FROM pg_database WHERE datname = current_database()"),
              "t\n");
    for (const auto& e : fs::directory_iterator(objects_.parent_path())) {
      EXPECT_EQ(e.path().filename(), "data") << "leftover folder " << e.path();
    }
    for (const auto& e : fs::directory_iterator(home_)) {
      std::string name = e.path().filename().string();
      EXPECT_EQ(name.find("restore"), std::string::npos) << "leftover " << e.path();
    }
  }
};

TEST_F(RestoreRecovery, RestoreKilledAtAnyStepIsFinishedOrUndoneOnTheNextStart) {
  write_restaurant_data();
  fs::path backup = service().back_up_now(usb_.string()).value("path", "");
  ASSERT_FALSE(backup.empty());
  const std::string rows_in_backup = orders();
  const auto files_in_backup = snapshot(objects_);

  // Before the database swap has committed the restore is undone; from then on it is finished.
  struct Case {
    const char* point;
    bool finished;
  } cases[] = {
      {"unpacking", false},         {"loading", false},          {"dump-loaded", false},
      {"swapping-database", false}, {"database-locked", false},  {"database-swapped", true},
      {"swapping-objects", true},   {"objects-moved-out", true}, {"finishing", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    // The data as it is now, different from the backup in both halves.
    sql(std::string("UPDATE orders SET item = 'changed before ") + c.point + "' WHERE id = 1");
    write_file(objects_ / "menu" / "tacos.jpg", std::string("picture before ") + c.point);
    const std::string rows_now = orders();
    const auto files_now = snapshot(objects_);

    ASSERT_TRUE(restore_killed_at(backup, c.point)) << "the restore never reached the point";
    restart_service();  // the next start of the hub, on the same data
    if (c.finished) {
      EXPECT_EQ(orders(), rows_in_backup);
      EXPECT_EQ(snapshot(objects_), files_in_backup);
    } else {
      EXPECT_EQ(orders(), rows_now);
      EXPECT_EQ(snapshot(objects_), files_now);
    }
    expect_nothing_left_over();
  }
  // And a restore runs normally afterwards.
  ASSERT_EQ(service().restore(backup.string(), true).status, 200);
  EXPECT_EQ(orders(), rows_in_backup);
  service().wait_for_tidying();
  expect_nothing_left_over();
}

TEST_F(RestoreRecovery, RecoveryThatNeedsTheDatabaseWaitsForIt) {
  write_restaurant_data();
  fs::path backup = service().back_up_now(usb_.string()).value("path", "");
  ASSERT_FALSE(backup.empty());
  const std::string rows_in_backup = orders();
  const auto files_in_backup = snapshot(objects_);
  sql("UPDATE orders SET item = 'changed' WHERE id = 1");
  write_file(objects_ / "menu" / "tacos.jpg", "changed picture");

  // Killed right after the database swap committed; the hub then starts while PostgreSQL cannot
  // be reached, so whether the swap committed cannot be known yet.
  ASSERT_TRUE(restore_killed_at(backup, "database-swapped"));
  service_.reset();
  BackupDeps unreachable = deps();
  unreachable.pg_port = free_port();
  {
    BackupService early(unreachable);
    BackupAnswer refused = early.restore(backup.string(), true);
    EXPECT_EQ(refused.status, 409) << refused.body.dump();
    EXPECT_NE(refused.body.value("error", "").find("a medias"), std::string::npos);
  }
  // PostgreSQL runs: the restore is finished, objects included.
  BackupService& later = restart_service();
  later.finish_interrupted_restore();
  EXPECT_EQ(orders(), rows_in_backup);
  EXPECT_EQ(snapshot(objects_), files_in_backup);
  expect_nothing_left_over();
}

TEST_F(RestoreRecovery, AJournalThatCannotBeUsedNeverLeavesTheDatabaseClosed) {
  write_restaurant_data();
  fs::path backup = service().back_up_now(usb_.string()).value("path", "");
  ASSERT_FALSE(backup.empty());
  // A journal damaged on the disk, or naming another data folder (a moved installation).
  struct Damage {
    const char* what;
    std::function<void(const fs::path&)> apply;
  } damages[] = {
      {"cut short", [](const fs::path& j) { fs::resize_file(j, fs::file_size(j) / 2); }},
      {"another folder",
       [](const fs::path& j) {
         json doc = json::parse(read_file(j));
         doc["work"] = "/elsewhere/.restore-1";
         write_file(j, doc.dump());
       }},
  };
  const char* points[] = {"loading",          "dump-loaded",       "database-locked",
                          "database-swapped", "objects-moved-out", "finishing"};
  int round = 0;
  for (const char* point : points) {
    const Damage& damage = damages[round++ % 2];
    SCOPED_TRACE(std::string(point) + ", journal " + damage.what);
    ASSERT_TRUE(restore_killed_at(backup, point)) << "the restore never reached the point";
    damage.apply(home_ / "restore-journal.json");
    BackupService& next = restart_service();
    next.finish_interrupted_restore();
    EXPECT_EQ(sql("SELECT datallowconn FROM pg_database WHERE datname = current_database()"),
              "t\n");
    EXPECT_EQ(sql("SELECT count(*) FROM orders"), "3\n");
    json status = next.status();
    ASSERT_TRUE(status["lastRun"].is_object()) << status.dump();
    EXPECT_EQ(status["lastRun"]["status"], "ERROR");
    EXPECT_NE(status["lastRun"].value("errorMessage", "").find("a medias"), std::string::npos);
    // The loaded copy, its role and the unpacked files are gone; the journal is kept aside.
    EXPECT_EQ(pg().databases_like(db_ + "_restore_"), std::vector<std::string>{});
    EXPECT_EQ(
        sql("SELECT count(*) FROM pg_roles WHERE starts_with(rolname, '" + db_ + "_restorer_')"),
        "0\n");
    EXPECT_FALSE(fs::exists(home_ / "restore-journal.json"));
    for (const auto& e : fs::directory_iterator(home_)) {
      EXPECT_NE(e.path().filename().string().rfind(".restore-", 0), 0u) << e.path();
    }
    // Unpacked objects go only while the store has a folder of its own to keep.
    for (const auto& e : fs::directory_iterator(objects_.parent_path())) {
      if (!fs::exists(objects_)) break;
      EXPECT_EQ(e.path().filename().string().find(".restore-"), std::string::npos) << e.path();
    }
    // What may be the only copy of the replaced data stays for a person; the next round starts
    // from a clean slate.
    for (const auto& name : pg().databases_like(db_ + "_old_")) {
      pg().sql("postgres", "DROP DATABASE " + quote_ident(name) + " WITH (FORCE)");
    }
    for (const auto& e : fs::directory_iterator(objects_.parent_path())) {
      if (e.path().filename() != "data") fs::remove_all(e.path());
    }
    if (!fs::exists(objects_)) fs::create_directories(objects_);
  }
  // No journal at all (lost with the disk's cache, or removed by hand) beside a database left
  // closed: nothing tells of a restore, and the database still takes connections again.
  service_.reset();
  pg().sql("postgres", "ALTER DATABASE " + quote_ident(db_) + " ALLOW_CONNECTIONS false");
  restart_service();
  EXPECT_EQ(sql("SELECT datallowconn FROM pg_database WHERE datname = current_database()"), "t\n");
}

TEST_F(RestoreRecovery, AJournalWrittenWithATrailingSeparatorIsUsed) {
  write_restaurant_data();
  fs::path backup = service().back_up_now(usb_.string()).value("path", "");
  ASSERT_FALSE(backup.empty());
  const std::string rows_in_backup = orders();
  sql("UPDATE orders SET item = 'changed' WHERE id = 1");
  ASSERT_TRUE(restore_killed_at(backup, "database-swapped"));
  json doc = json::parse(read_file(home_ / "restore-journal.json"));
  doc["objects"] = doc["objects"].get<std::string>() + "/";
  write_file(home_ / "restore-journal.json", doc.dump());
  restart_service();
  EXPECT_EQ(orders(), rows_in_backup);
  expect_nothing_left_over();
}

TEST_F(RestoreRecovery, WritesCutShortLeaveNoTemporaryFileAndNoneIsWrittenThroughALink) {
  // A kill in the middle of an atomic write leaves its temporary file; one left as a link would
  // have the next write truncate whatever it points at.
  write_restaurant_data();
  const fs::path victim = root_ / "victim.txt";
  write_file(victim, "precious");
  service_.reset();
  write_file(home_ / "restore-journal.json.tmp", "{\"step\": \"load");
  fs::create_symlink(victim, home_ / "backup-settings.json.tmp");
  BackupService& next = service();
  EXPECT_FALSE(fs::exists(home_ / "restore-journal.json.tmp"));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(home_ / "backup-settings.json.tmp")));
  fs::create_symlink(victim, home_ / "backup-settings.json.tmp");
  json answer = next.back_up_now(usb_.string());
  EXPECT_EQ(answer["status"], "OK") << answer.dump();
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / "backup-settings.json.tmp")));
}

}  // namespace
}  // namespace velmo_test
