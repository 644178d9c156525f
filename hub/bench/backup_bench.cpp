// Backup and restore of a restaurant database (about 250 MB at scale 8) and its object store
// (20,000 objects by default) through the backup service, side by side with plain `pg_dump -Fc`
// plus `tar` of the same objects and `pg_restore` (parallel, as the service runs it) plus
// `tar -x`, in the same run. Prints times,
// archive sizes, the hub process's peak memory, and the ratios. Then the backup status answered
// over HTTP while a list of several such archives is being checked, beside the same status at
// rest. Not a test: nothing is asserted.

#include <httplib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "backup/backup_service.h"
#include "backup/test_postgres.h"
#include "bench_data.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmo_test::TestPostgres;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

long children_peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_maxrss;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Times of /api/backup/status calls, in milliseconds, made one after another until `until`
// answers true.
std::vector<double> status_times(httplib::Client& client, const std::function<bool()>& until) {
  std::vector<double> ms;
  while (!until()) {
    auto t = Clock::now();
    auto res = client.Get("/api/backup/status");
    if (!res || res->status != 200) break;
    ms.push_back(seconds_since(t) * 1000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ms;
}

bool ok(const ProgramResult& r, const char* what) {
  if (r.exit_code == 0) return true;
  std::fprintf(stderr, "%s failed: %s\n", what, r.errors.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int scale = argc > 1 ? std::atoi(argv[1]) : 8;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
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
  const std::string& size = made.size_text;

  char tmpl[] = "/tmp/velmo-backup-bench-XXXXXX";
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
  // A restore hands the copy to the application's login, which may not be a superuser.
  deps.pg_owner = TestPostgres::kAppRole;
  deps.minio_data_dir = home / "minio" / "data";
  BenchObjects written = make_bench_objects(deps.minio_data_dir, objects);
  if (!written.error.empty()) {
    std::fprintf(stderr, "the objects could not be written: %s\n", written.error.c_str());
    return 1;
  }
  auto tar = [](const std::vector<std::string>& args) {
    ChildSpec spec;
    spec.program = "/bin/tar";
    spec.args = args;
    spec.env = base_child_env();
    RunOptions o;
    o.capture = true;
    o.time_limit = std::chrono::minutes(30);
    return run_child(spec, o);
  };
  deps.app_version = "bench";
  deps.postgres_running = [] { return true; };
  deps.restart_web_server = [] {};
  // VELMO_BENCH_LOG=1 shows the service's phases with their times.
  if (std::getenv("VELMO_BENCH_LOG") != nullptr) {
    deps.log = [start = Clock::now()](std::string_view line) {
      std::fprintf(stderr, "%8.3f %.*s\n", seconds_since(start), static_cast<int>(line.size()),
                   line.data());
    };
  }
  BackupService service(deps);

  std::vector<double> plain_dump, plain_restore, ours_dump, ours_restore;
  std::uintmax_t plain_size = 0, ours_size = 0;
  long rss_before = peak_rss_kib();
  for (int round = 0; round < rounds; ++round) {
    fs::path dump = out / "plain.dump";
    auto t = Clock::now();
    if (!ok(dump_database(conn, db, dump), "pg_dump")) return 1;
    if (!ok(tar({"-cf", (out / "plain.tar").string(), "-C", deps.minio_data_dir.string(), "."}),
            "tar")) {
      return 1;
    }
    plain_dump.push_back(seconds_since(t));
    plain_size = fs::file_size(dump) + fs::file_size(out / "plain.tar");

    t = Clock::now();
    if (!ok(run_sql(conn, "postgres", "CREATE DATABASE plain_copy TEMPLATE template0"), "create") ||
        !ok(restore_database(conn, "plain_copy", dump), "pg_restore")) {
      return 1;
    }
    fs::create_directories(out / "untarred");
    if (!ok(tar({"-xf", (out / "plain.tar").string(), "-C", (out / "untarred").string()}),
            "tar -x")) {
      return 1;
    }
    plain_restore.push_back(seconds_since(t));
    fs::remove_all(out / "untarred");
    fs::remove(out / "plain.tar");
    run_sql(conn, "postgres", "DROP DATABASE plain_copy WITH (FORCE)");
    fs::remove(dump);

    t = Clock::now();
    nlohmann::json run = service.back_up_now(out.string());
    ours_dump.push_back(seconds_since(t));
    if (run["status"] != "OK") {
      std::fprintf(stderr, "backup failed: %s\n", run.dump().c_str());
      return 1;
    }
    fs::path archive = run["path"].get<std::string>();
    ours_size = fs::file_size(archive);

    t = Clock::now();
    BackupAnswer restored = service.restore(archive.string(), true);
    ours_restore.push_back(seconds_since(t));
    if (restored.status != 200) {
      std::fprintf(stderr, "restore failed: %s\n", restored.body.dump().c_str());
      return 1;
    }
    fs::remove(archive);
  }
  long rss_after = peak_rss_kib();

  // The status poll while a list checks several large archives it has not seen yet.
  nlohmann::json run = service.back_up_now(out.string());
  fs::path archive = run.value("path", "");
  const int copies = 6;
  for (int i = 0; i < copies; ++i) {
    fs::copy_file(archive, out / ("velmo-backup-20200101T00000" + std::to_string(i) + "Z.zip"));
  }
  auto shared = std::make_shared<BackupService>(deps);
  shared->configure({{"destDir", out.string()}});
  HttpServer server;
  register_backup_routes(server, shared);
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(600);
  auto stop_after = [](int n) { return [n, count = 0]() mutable { return ++count > n; }; };
  std::vector<double> idle = status_times(client, stop_after(200));
  auto listing = std::async(std::launch::async, [port] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(600);
    auto t = Clock::now();
    auto res = c.Get("/api/backup/list");
    return std::make_pair(res && res->status == 200, seconds_since(t));
  });
  std::vector<double> busy = status_times(client, [&] {
    return listing.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  auto [listed, list_seconds] = listing.get();
  server.stop();
  listener.join();
  stop_backup_service(*shared);

  double pd = median(plain_dump), od = median(ours_dump);
  double pr = median(plain_restore), orr = median(ours_restore);
  std::printf("database: pgbench scale %d + hash texts, %s; %d objects; %d rounds, medians\n",
              scale, size.c_str(), objects, rounds);
  std::printf("%-10s %14s %14s %8s\n", "", "pg_dump+tar", "velmo backup", "ratio");
  std::printf("%-10s %13.2fs %13.2fs %8.2f\n", "backup", pd, od, od / pd);
  std::printf("%-10s %13.2fs %13.2fs %8.2f\n", "restore", pr, orr, orr / pr);
  std::printf("%-10s %12.1fMB %12.1fMB %8.3f\n", "size",
              static_cast<double>(plain_size) / 1048576.0,
              static_cast<double>(ours_size) / 1048576.0,
              static_cast<double>(ours_size) / static_cast<double>(plain_size));
  std::printf(
      "memory: hub process peak RSS %ld KiB before, %ld KiB after (+%ld KiB); "
      "largest tool process %ld KiB\n",
      rss_before, rss_after, rss_after - rss_before, children_peak_rss_kib());
  if (listed && !busy.empty()) {
    std::printf(
        "status poll while listing %d archives of %.1f MB (list took %.2fs, %zu polls): "
        "median %.2f ms, p99 %.2f ms, max %.2f ms; at rest median %.2f ms, max %.2f ms; "
        "ratio of medians %.2f\n",
        copies + 1, static_cast<double>(fs::file_size(archive)) / 1048576.0, list_seconds,
        busy.size(), median(busy), percentile(busy, 0.99), percentile(busy, 1.0), median(idle),
        percentile(idle, 1.0), median(busy) / median(idle));
  } else {
    std::printf("status poll under list: the list failed or ended before the first poll\n");
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
