// The database tools as the backups run them: a tool that hangs is ended at its time limit with
// everything it started, and a missing tool is an error of the backup, not of the hub.

#include "backup/pg_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "backup/backup_service.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StuckTools : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmo-pg-tools-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    // A pg_dump that never ends, with a helper of its own; it writes the helper's pid first.
    std::ofstream(bin_ / "pg_dump")
        << "#!/bin/sh\nsleep 300 &\necho $! > " << (root_ / "helper") << "\nwait\n";
    chmod((bin_ / "pg_dump").c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_, bin_;
};

bool gone(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto paren = text.rfind(')');
    if (!stat || paren == std::string::npos || text[paren + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(StuckTools, AHangingDumpIsEndedAtItsTimeLimit) {
  PgConnection pg{bin_, 1, "postgres", "secret"};
  pg.dump_limit = 1500ms;
  ProgramResult r = dump_database(pg, "velmo", root_ / "out.dump");
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_NE(r.exit_code, 0);
  std::ifstream helper_file(root_ / "helper");
  pid_t helper = 0;
  ASSERT_TRUE(helper_file >> helper);
  EXPECT_TRUE(gone(helper)) << "the tool's helper outlived it";
}

TEST_F(StuckTools, MissingToolsFailTheBackupWithoutEndingTheHub) {
  BackupDeps deps;
  deps.data_home = root_ / "VelmoHub";
  deps.pg_bin_dir = root_ / "no-such-folder";
  deps.postgres_running = [] { return true; };
  fs::create_directories(root_ / "usb");
  BackupService service(deps);
  nlohmann::json run;
  ASSERT_NO_THROW(run = service.back_up_now((root_ / "usb").string()));
  EXPECT_EQ(run["status"], "ERROR");
  EXPECT_EQ(run["errorMessage"], "No se pudo respaldar la base de datos.");
}

}  // namespace
