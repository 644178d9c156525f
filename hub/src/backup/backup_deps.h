#pragma once
// What the backup service needs from the hub: its folders, the database connection, the object
// store's folder and the services it stops, starts and restarts around a restore. The hub
// server's main program fills it from its settings and services.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

struct BackupDeps {
  std::filesystem::path data_home;        // the installation's data folder (VelmoHub)
  std::filesystem::path pg_bin_dir;       // pg_dump, pg_restore, psql
  std::uint16_t pg_port = 5432;           // on 127.0.0.1
  std::string pg_superuser = "postgres";  // the hub's own superuser
  std::string pg_password;                // the superuser's password; never logged
  // The web application's login, without superuser rights: it owns the restaurant's database and
  // everything a restore loads into it.
  std::string pg_owner = "postgres";
  // The account that runs PostgreSQL when the hub runs as root; its tools run under it too.
  std::string pg_account;
  std::string pg_database = "velmo";     // the restaurant's database
  std::filesystem::path minio_data_dir;  // the object store's data folder
  std::string app_version;
  std::function<bool()> postgres_running;
  std::function<void()> restart_web_server;  // after a restore, so it serves the restored data
  // Around the swap of the object store's data folder in a restore: MinIO must not hold the
  // folder open while it is replaced (Windows refuses the rename) and must read the restored one
  // afresh. Each returns once MinIO has stopped, or has been asked to start again (only when it
  // ran before).
  std::function<void()> stop_object_store;
  std::function<void()> start_object_store;
  std::function<void(std::string_view)> log;  // the hub's log; never give it a secret
  // Optional, for the tests: called with the name of each point a restore reaches, after the
  // restore journal has been written for it (so a test can end the process right there).
  std::function<void(std::string_view)> on_restore_step;
  // Optional, for the tests: called with the dump file of a backup before it goes into the
  // archive, so a test can spoil its content while the archive's checksums still match it.
  std::function<void(const std::filesystem::path&)> spoil_dump;
  // Optional, for the tests: called with the name of each point a restore rehearsal reaches.
  std::function<void(std::string_view)> on_rehearsal_step;
};
