// A restore rehearsal of the restaurant-sized backup (a database of about 260 MB at scale 10 and
// its object store) beside a plain `pg_restore` of the same dump (parallel, as the service runs
// it), in the same run. Each measured run happens in a process of its own, so that its time and
// its peak memory (that process and the tools it starts; PostgreSQL's own server processes are
// the same for both and not counted) are its own. Prints the figures and their ratios. Not a
// test: nothing is asserted.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backup/archive_reader.h"
#include "backup/backup_service.h"
#include "backup/test_postgres.h"
#include "bench_data.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmo_test::TestPostgres;

namespace {

struct Run {
  bool ok = false;
  double seconds = 0;
  long peak_kib = 0;  // the largest resident size of the process and the tools it started
};

// Runs `work` in a process of its own; its time, and its peak memory from the kernel's account.
Run measured(const std::function<bool()>& work) {
  std::fflush(nullptr);
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(work() ? 0 : 1);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.peak_kib = usage.ru_maxrss;
  return r;
}

bool ok(const ProgramResult& r, const char* what) {
  if (r.exit_code == 0) return true;
  std::fprintf(stderr, "%s failed: %s\n", what, r.errors.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int scale = argc > 1 ? std::atoi(argv[1]) : 10;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  int objects = argc > 3 ? std::atoi(argv[3]) : 20000;
  TestPostgres& pg = TestPostgres::shared();
  if (!pg.ok()) {
    std::fprintf(stderr, "PostgreSQL did not start: %s\n", pg.why().c_str());
    return 1;
  }
  PgConnection conn = pg.connection();
  const std::string db = "velmo";
  BenchDatabase made = make_bench_database(conn, db, scale);
  if (!made.error.empty()) {
    std::fprintf(stderr, "the database could not be made: %s\n", made.error.c_str());
    return 1;
  }

  char tmpl[] = "/tmp/velmo-rehearsal-bench-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  fs::path home = root / "VelmoHub", out = root / "out";
  fs::create_directories(home);
  fs::create_directories(out);

  BackupDeps deps;
  deps.data_home = home;
  deps.pg_bin_dir = conn.bin_dir;
  deps.pg_port = conn.port;
  deps.pg_password = conn.password;
  deps.pg_database = db;
  deps.pg_owner = TestPostgres::kAppRole;
  deps.minio_data_dir = home / "minio" / "data";
  deps.app_version = "bench";
  deps.postgres_running = [] { return true; };
  deps.restart_web_server = [] {};
  // VELMO_BENCH_LOG=1 shows the service's phases with their times.
  if (std::getenv("VELMO_BENCH_LOG") != nullptr) {
    deps.log = [](std::string_view line) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
  }
  BenchObjects written = make_bench_objects(deps.minio_data_dir, objects);
  if (!written.error.empty()) {
    std::fprintf(stderr, "the objects could not be written: %s\n", written.error.c_str());
    return 1;
  }

  // The automatic backup the rehearsals prove, and its dump for the plain pg_restore.
  fs::path archive;
  {
    BackupService service(deps);
    nlohmann::json run = service.run_automatic_backup();
    if (run["status"] != "OK") {
      std::fprintf(stderr, "backup failed: %s\n", run.dump().c_str());
      return 1;
    }
    archive = run["path"].get<std::string>();
  }
  const fs::path dump = out / "database.dump";
  if (auto e = extract_backup_archive(archive, dump, out / "objects", {})) {
    std::fprintf(stderr, "unpacking failed: %s\n", e->detail.c_str());
    return 1;
  }
  fs::remove_all(out / "objects");

  std::vector<Run> plain, rehearsal;
  for (int round = 0; round < rounds; ++round) {
    plain.push_back(measured([&] {
      return ok(run_sql(conn, "postgres", "CREATE DATABASE plain_copy TEMPLATE template0"),
                "create") &&
             ok(restore_database(conn, "plain_copy", dump), "pg_restore") &&
             // Dropped within the measure, as the rehearsal drops its copy: the checkpoint that
             // a dropped database asks for writes out what the load left in memory.
             ok(run_sql(conn, "postgres", "DROP DATABASE plain_copy WITH (FORCE)"), "drop");
    }));
    run_sql(conn, "postgres", "DROP DATABASE IF EXISTS plain_copy WITH (FORCE)");
    rehearsal.push_back(measured([&] {
      BackupService service(deps);
      BackupAnswer answer = service.rehearse();
      if (answer.body.value("status", "") != "OK") {
        std::fprintf(stderr, "rehearsal: %s\n", answer.body.dump().c_str());
        return false;
      }
      return true;
    }));
  }

  std::printf("database %s, %d objects (%.1f MB), archive %.1f MB, %d rounds\n",
              made.size_text.c_str(), written.count, static_cast<double>(written.bytes) / 1e6,
              static_cast<double>(fs::file_size(archive)) / 1e6, rounds);
  std::printf("%-6s %16s %16s %18s %18s %8s %8s\n", "round", "pg_restore s", "rehearsal s",
              "pg_restore peak MB", "rehearsal peak MB", "time x", "mem x");
  for (int i = 0; i < rounds; ++i) {
    const Run& p = plain[static_cast<std::size_t>(i)];
    const Run& r = rehearsal[static_cast<std::size_t>(i)];
    if (!p.ok || !r.ok) {
      std::printf("%-6d failed (plain %s, rehearsal %s)\n", i + 1, p.ok ? "ok" : "failed",
                  r.ok ? "ok" : "failed");
      continue;
    }
    std::printf("%-6d %16.1f %16.1f %18.1f %18.1f %8.2f %8.2f\n", i + 1, p.seconds, r.seconds,
                static_cast<double>(p.peak_kib) / 1024.0, static_cast<double>(r.peak_kib) / 1024.0,
                r.seconds / p.seconds,
                static_cast<double>(r.peak_kib) / static_cast<double>(p.peak_kib));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
