#pragma once
// The restaurant's PostgreSQL database: created with initdb on first start, listening on
// 127.0.0.1 only, stopped with a fast shutdown.

#include <cstdint>
#include <filesystem>
#include <string>

#include "services.h"

struct PostgresConfig {
  std::filesystem::path bin_dir;
  std::filesystem::path data_dir;
  std::uint16_t port = 5432;
  // The web application's login (hub.env's), a role without superuser rights that owns the
  // database; and the password of the hub's own superuser. Never logged, never on a command line.
  std::string app_password;
  std::string hub_password;
  std::string app_user = "postgres";
  std::string database = "velmo";
  // PostgreSQL refuses to run as root: a hub running as root runs it as this account, which
  // then owns the data folder.
  std::string run_as;
  std::filesystem::path log_file;
};

ServiceOps postgres_ops(PostgresConfig config);
