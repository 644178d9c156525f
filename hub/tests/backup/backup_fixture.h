/*
 * Each test gets its own database with a random name in the shared test PostgreSQL, plus its own
 * temporary tree. deps() connects a BackupService to both, with callbacks that count object-store
 * and web-server calls and collect log lines under a mutex. service() builds the service on first
 * use. TearDown destroys it before dropping the databases and folders, then checks every log line
 * for the PostgreSQL password.
 */
#pragma once
// A backup service over a fresh database of the test PostgreSQL, a data folder, an object store
// folder and an "external drive" folder, all in a temporary folder of their own.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "backup/backup_service.h"
#include "backup/test_postgres.h"

namespace velmo_test {

// Missing parent folders are created and any existing content is replaced; write errors are not
// reported.
inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that cannot be opened gives an empty string.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every file and folder under `dir`, relative, with the files' contents.
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = e.path().lexically_relative(dir).generic_string();
    // Folders are recorded as "<dir>", so an empty folder such as the empty bucket still counts
    // when snapshots are compared; paths use forward slashes.
    out[rel] = e.is_directory() ? "<dir>" : read_file(e.path());
  }
  return out;
}

class BackupFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The PostgreSQL instance is shared by every test, so if it fails to start, each test stops
    // here with its reason.
    ASSERT_TRUE(pg().ok()) << "test PostgreSQL did not start: " << pg().why();
    char tmpl[] = "/tmp/velmo-backup-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "VelmoHub";
    objects_ = home_ / "minio" / "data";
    usb_ = root_ / "usb";
    fs::create_directories(home_);
    fs::create_directories(usb_);
    // The random suffix keeps each test's database apart from the others in the shared server.
    db_ = "velmo_" + random_hex(10);
    pg().create_database(db_);
  }

  void TearDown() override {
    // The service is destroyed first, so it no longer uses the database or the folders removed
    // below.
    service_.reset();
    // Every database whose name matches db_ is dropped, not only db_ itself; FORCE keeps open
    // connections from blocking the drop.
    for (const auto& name : pg().databases_like(db_)) {
      pg().sql("postgres", "DROP DATABASE IF EXISTS " + quote_ident(name) + " WITH (FORCE)");
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
    for (const auto& line : log_lines()) {
      if (std::getenv("VELMO_TEST_SHOW_LOG") != nullptr) std::printf("log: %s\n", line.c_str());
      // The check runs on every line, whether or not the log is printed.
      EXPECT_EQ(line.find(pg().password()), std::string::npos) << "password in the log: " << line;
    }
  }

  static TestPostgres& pg() { return TestPostgres::shared(); }

  BackupDeps deps() {
    BackupDeps d;
    d.data_home = home_;
    d.pg_bin_dir = VELMO_PG_BIN_DIR;
    d.pg_port = pg().port();
    d.pg_superuser = "postgres";
    d.pg_password = pg().password();
    d.pg_database = db_;
    d.pg_owner = TestPostgres::kAppRole;
    d.minio_data_dir = objects_;
    d.app_version = "2.4.1";
    // These callbacks read and count through atomics, so a test can set or inspect them while the
    // service is at work.
    d.postgres_running = [this] { return postgres_running_.load(); };
    d.restart_web_server = [this] { ++web_restarts_; };
    // on_object_store_stop_ lets a test act at the moment the service stops the object store.
    d.stop_object_store = [this] {
      ++object_store_stops_;
      if (on_object_store_stop_) on_object_store_stop_();
    };
    d.start_object_store = [this] { ++object_store_starts_; };
    d.log = [this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    };
    return d;
  }

  BackupService& service() {
    // Built on first use, so a test can adjust the fixture's fields before the service reads
    // deps().
    if (!service_) service_ = std::make_unique<BackupService>(deps());
    return *service_;
  }
  // A new service over the same folders, as after a restart of the hub server.
  BackupService& restart_service() {
    // The old service is destroyed before the new one opens the same folders.
    service_.reset();
    return service();
  }

  std::vector<std::string> log_lines() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  std::string sql(const std::string& statement) { return pg().sql(db_, statement); }

  // The restaurant's data: a few orders and the object store with a picture and an empty bucket.
  void write_restaurant_data() {
    sql("CREATE TABLE orders (id int PRIMARY KEY, item text NOT NULL, qty int NOT NULL)");
    sql("INSERT INTO orders VALUES (1, 'Tacos al pastor', 3), (2, 'Horchata', 2), "
        "(3, 'Flan napolitano', 1)");
    // The length is given explicitly so all fifteen bytes are written exactly as listed.
    write_file(objects_ / "menu" / "tacos.jpg", std::string("\xff\xd8\xff\xe0 jpeg bytes", 15));
    write_file(objects_ / "menu" / "deep" / "flan.png", "png bytes");
    fs::create_directories(objects_ / "empty-bucket");
  }

  // Covers an updated, a deleted and a new row, a rewritten and a new object, and a removed
  // bucket.
  void change_restaurant_data() {
    sql("UPDATE orders SET qty = 99 WHERE id = 1");
    sql("DELETE FROM orders WHERE id = 2");
    sql("INSERT INTO orders VALUES (4, 'Agua de jamaica', 5)");
    write_file(objects_ / "menu" / "tacos.jpg", "another picture");
    write_file(objects_ / "menu" / "new.jpg", "added later");
    fs::remove_all(objects_ / "empty-bucket");
  }

  std::string orders() { return sql("SELECT id, item, qty FROM orders ORDER BY id"); }

  std::vector<fs::path> backups_in(const fs::path& dir) {
    std::vector<fs::path> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    // Sorted so tests can rely on the order of the names.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_, home_, objects_, usb_;
  std::string db_;
  std::atomic<bool> postgres_running_{true};
  std::atomic<int> web_restarts_{0};
  std::atomic<int> object_store_stops_{0};
  std::atomic<int> object_store_starts_{0};
  std::function<void()> on_object_store_stop_;
  std::unique_ptr<BackupService> service_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

}  // namespace velmo_test
