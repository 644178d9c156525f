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

}  // namespace
}  // namespace velmo_test
