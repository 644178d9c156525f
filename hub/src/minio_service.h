#pragma once
// The MinIO object store: `minio server` on 127.0.0.1, its console at the next port, ready when
// its health endpoint answers.

#include <cstdint>
#include <filesystem>
#include <string>

#include "services.h"

struct MinioConfig {
  std::filesystem::path bin_dir;
  std::filesystem::path data_dir;
  std::uint16_t port = 9000;
  std::string root_user;
  std::string root_password;  // never logged, never on a command line
  std::filesystem::path log_file;
  // The account MinIO runs under when the hub runs as root: PostgreSQL's, never root.
  std::string run_as;
};

ServiceOps minio_ops(MinioConfig config);
