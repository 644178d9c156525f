// Backup and restore of a restaurant's database (about 250 MB at pgbench scale 8) and its object
// store (20,000 objects by default) through the running hub server, as the dashboard asks for
// them, side by side in one run with plain `pg_dump -Fc` plus `tar` of the same objects and
// `pg_restore --jobs=2` plus `tar -x`. Two hub programs can be measured in the same run (an older
// build against this one, each on its own installation with the same data), so that the figures
// share the machine's load. While each backup and restore runs, a thread polls the backup status
// over HTTP and keeps each answer's time; the hub process's peak memory (VmHWM, reset before
// each run) is read after it. Not a test: nothing is asserted.
//
// Usage: hub_backup_bench [scale] [rounds] [objects] [other-hub-program]

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backup/pg_tools.h"
#include "bench_data.h"
#include "support/hub_process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A field of /proc/PID/status in KiB ("VmHWM", "VmRSS").
long proc_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Starts the peak of the process's memory afresh from what it holds now.
void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

ProgramResult tool(const std::string& program, const std::vector<std::string>& args,
                   const std::string& password = "") {
  ChildSpec spec;
  spec.program = program;
  spec.args = args;
  spec.env = base_child_env();
  if (!password.empty()) spec.env.push_back("PGPASSWORD=" + password);
  RunOptions o;
  o.capture = true;
  o.time_limit = std::chrono::minutes(30);
  return run_child(spec, o);
}

bool ok(const ProgramResult& r, const char* what) {
  if (r.exit_code == 0) return true;
  std::fprintf(stderr, "%s failed: %s\n", what, r.errors.c_str());
  return false;
}

// One measured call to the hub: its time, the status poll's times meanwhile, the hub's peak RSS.
struct Measured {
  bool ok = false;
  json answer;
  double seconds = 0;
  std::vector<double> poll_ms;
  long peak_kib = 0;
};

// One hub program on its own installation, with the benchmark's data.
class Subject {
 public:
  Subject(std::string name, const fs::path& program) : name_(std::move(name)) {
    env_.executable = program;
    env_.use_real_postgres();
    env_.use_minio_stand_in();
    hub_ = std::make_unique<hubtest::HubProcess>(env_);
  }

  const std::string& name() const { return name_; }
  // The superuser the hub itself backs up with: its own maintenance login where it keeps one,
  // else the login of hub.env (older hubs).
  PgConnection pg() const {
    std::ifstream in(env_.data_home / "postgres-maintenance-password");
    std::string own;
    if (std::getline(in, own) && !own.empty()) {
      return {VELMO_PG_BIN_DIR, env_.pg_port, "velmo_hub", own};
    }
    return {VELMO_PG_BIN_DIR, env_.pg_port, "postgres", env_.pg_password};
  }
  fs::path objects() const { return env_.data_home / "data" / "minio"; }
  fs::path out() const { return env_.root / "out"; }

  bool start() {
    httplib::Client c = hub_->client();
    if (!c.Post("/api/start")) return false;
    auto running = [](const json& s) {
      return s["postgres"] == "RUNNING" && s["minio"] == "RUNNING";
    };
    if (!running(hub_->wait_status(running, std::chrono::seconds(120)))) return false;
    fs::create_directories(out());
    return true;
  }

  // POSTs `body` to `route` while a second connection polls the backup status.
  Measured measure(const std::string& route, const json& body) {
    Measured m;
    std::atomic<bool> done{false};
    std::thread poller([&] {
      httplib::Client c = hub_->client();
      while (!done) {
        auto t = Clock::now();
        auto res = c.Get("/api/backup/status");
        if (res && res->status == 200) m.poll_ms.push_back(seconds_since(t) * 1000.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    reset_peak(hub_->pid());
    httplib::Client c = hub_->client();
    c.set_read_timeout(3600);
    auto t = Clock::now();
    auto res = c.Post(route.c_str(), body.dump(), "application/json");
    m.seconds = seconds_since(t);
    m.peak_kib = proc_kib(hub_->pid(), "VmHWM");
    done = true;
    poller.join();
    if (res) m.answer = json::parse(res->body, nullptr, false);
    m.ok = res && res->status == 200;
    if (!m.ok) {
      std::fprintf(stderr, "%s %s: %s\n", name_.c_str(), route.c_str(),
                   res ? res->body.c_str() : "no answer");
    }
    return m;
  }

  // The hub's own account of where the time went, from its log.
  std::vector<std::string> phase_lines() const {
    std::vector<std::string> out;
    std::istringstream all(env_.logs());
    for (std::string line; std::getline(all, line);) {
      if (line.find("backup written: ") != std::string::npos ||
          line.find("restore finished from ") != std::string::npos ||
          line.find("restore: removing the replaced") != std::string::npos ||
          line.find("restore: staging database") != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }

  std::vector<Measured> backups, restores;
  std::uintmax_t archive_bytes = 0;
  std::string failed;  // why a backup or restore failed; the subject then sits out

 private:
  std::string name_;
  hubtest::HubEnv env_;
  std::unique_ptr<hubtest::HubProcess> hub_;
};

bool one_round(Subject& s) {
  Measured b = s.measure("/api/backup/now", {{"destDir", s.out().string()}});
  if (!b.ok || b.answer.value("status", "") != "OK") {
    s.failed = "backup failed after " + std::to_string(b.seconds) + "s: " + b.answer.dump();
    return false;
  }
  fs::path archive = b.answer.value("path", "");
  s.archive_bytes = fs::file_size(archive);
  s.backups.push_back(std::move(b));
  Measured r =
      s.measure("/api/backup/restore", {{"path", archive.string()}, {"skipSafetySnapshot", true}});
  if (!r.ok) {
    s.failed = "restore failed after " + std::to_string(r.seconds) + "s: " + r.answer.dump();
    return false;
  }
  s.restores.push_back(std::move(r));
  fs::remove(archive);
  return true;
}

struct Plain {
  std::vector<double> backups, restores;
  std::vector<double> dumps, loads;  // the database's part of each
  std::uintmax_t bytes = 0;
};

// pg_dump -Fc and tar of one subject's data; pg_restore --jobs=2 into a new database and tar -x.
bool plain_round(Subject& s, Plain& p) {
  PgConnection pg = s.pg();
  fs::path dump = s.out() / "plain.dump", tarball = s.out() / "plain.tar";
  auto t = Clock::now();
  if (!ok(dump_database(pg, "velmo", dump), "pg_dump")) return false;
  p.dumps.push_back(seconds_since(t));
  if (!ok(tool("/bin/tar", {"-cf", tarball.string(), "-C", s.objects().string(), "."}), "tar")) {
    return false;
  }
  p.backups.push_back(seconds_since(t));
  p.bytes = fs::file_size(dump) + fs::file_size(tarball);
  t = Clock::now();
  fs::path untarred = s.out() / "untarred";
  fs::create_directories(untarred);
  if (!ok(run_sql(pg, "postgres", "CREATE DATABASE plain_copy TEMPLATE template0"), "create") ||
      !ok(tool((pg.bin_dir / "pg_restore").string(),
               {"--host=127.0.0.1", "--port=" + std::to_string(pg.port), "--username=" + pg.user,
                "--no-password", "--jobs=2", "--dbname=plain_copy", dump.string()},
               pg.password),
          "pg_restore")) {
    return false;
  }
  p.loads.push_back(seconds_since(t));
  if (!ok(tool("/bin/tar", {"-xf", tarball.string(), "-C", untarred.string()}), "tar -x")) {
    return false;
  }
  p.restores.push_back(seconds_since(t));
  fs::remove_all(untarred);
  fs::remove(tarball);
  fs::remove(dump);
  run_sql(pg, "postgres", "DROP DATABASE plain_copy WITH (FORCE)");
  return true;
}

std::vector<double> all_polls(const std::vector<Measured>& runs) {
  std::vector<double> v;
  for (const auto& m : runs) v.insert(v.end(), m.poll_ms.begin(), m.poll_ms.end());
  return v;
}

double median_seconds(const std::vector<Measured>& runs) {
  std::vector<double> v;
  for (const auto& m : runs) v.push_back(m.seconds);
  return median(v);
}

long max_peak(const std::vector<Measured>& runs) {
  long peak = 0;
  for (const auto& m : runs) peak = std::max(peak, m.peak_kib);
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  int scale = argc > 1 ? std::atoi(argv[1]) : 10;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  int objects = argc > 3 ? std::atoi(argv[3]) : 20000;
  std::vector<std::unique_ptr<Subject>> subjects;
  subjects.push_back(std::make_unique<Subject>("this build", VELMO_HUB_EXE));
  if (argc > 4) subjects.push_back(std::make_unique<Subject>("other", argv[4]));
  std::string size_text;
  for (auto& s : subjects) {
    if (!s->start()) {
      std::fprintf(stderr, "%s: the hub's services did not start\n", s->name().c_str());
      return 1;
    }
    // The hub made the restaurant's database, empty; fill it.
    BenchDatabase db = make_bench_database(s->pg(), "velmo", scale);
    BenchObjects written = make_bench_objects(s->objects(), objects);
    if (!db.error.empty() || !written.error.empty()) {
      std::fprintf(stderr, "%s: data: %s%s\n", s->name().c_str(), db.error.c_str(),
                   written.error.c_str());
      return 1;
    }
    size_text = db.size_text;
  }
  // Plain tools once per round per installation, taking turns with the hubs.
  Plain plain;
  for (int round = 0; round < rounds; ++round) {
    for (auto& s : subjects) {
      if (!plain_round(*s, plain)) return 1;
      if (s->failed.empty()) one_round(*s);
    }
  }
  double pd = median(plain.backups), pr = median(plain.restores);
  std::printf("database: pgbench scale %d + notes, %s; %d objects; %d rounds, medians\n", scale,
              size_text.c_str(), objects, rounds);
  std::printf("pg_dump -Fc + tar: backup %.2fs, pg_restore -j2 + tar -x: restore %.2fs, %.1f MB\n",
              pd, pr, static_cast<double>(plain.bytes) / 1048576.0);
  std::printf("  of which pg_dump %.2fs, pg_restore %.2fs\n", median(plain.dumps),
              median(plain.loads));
  std::printf("%-12s %9s %7s %9s %7s %10s %10s %10s %10s %9s\n", "hub", "backup", "ratio",
              "restore", "ratio", "poll p50", "poll p99", "poll max", "peak RSS", "archive");
  for (auto& s : subjects) {
    if (!s->failed.empty()) {
      std::printf("%-12s %s\n", s->name().c_str(), s->failed.c_str());
      if (s->backups.empty() || s->restores.empty()) continue;
    }
    double b = median_seconds(s->backups), r = median_seconds(s->restores);
    std::vector<double> polls = all_polls(s->backups);
    std::vector<double> restore_polls = all_polls(s->restores);
    polls.insert(polls.end(), restore_polls.begin(), restore_polls.end());
    std::printf("%-12s %8.2fs %7.2f %8.2fs %7.2f %8.1fms %8.1fms %8.1fms %7.1fMB %7.1fMB\n",
                s->name().c_str(), b, b / pd, r, r / pr, median(polls), percentile(polls, 0.99),
                percentile(polls, 1.0),
                static_cast<double>(std::max(max_peak(s->backups), max_peak(s->restores))) / 1024.0,
                static_cast<double>(s->archive_bytes) / 1048576.0);
    std::printf(
        "%-12s peak RSS backup %.1f MB, restore %.1f MB; polls %zu (backup p99 %.1f ms, "
        "restore p99 %.1f ms)\n",
        "", static_cast<double>(max_peak(s->backups)) / 1024.0,
        static_cast<double>(max_peak(s->restores)) / 1024.0, polls.size(),
        percentile(all_polls(s->backups), 0.99), percentile(restore_polls, 0.99));
    for (const std::string& line : s->phase_lines()) std::printf("%-12s %s\n", "", line.c_str());
  }
  return 0;
}
