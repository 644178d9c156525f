#pragma once
// The data the hub's benchmarks work on, the size of a restaurant after a year or two: a database
// of about 250 MB (pgbench's tables at scale 8 plus a table of hash texts standing for the orders'
// notes and names, which do not compress the way pgbench's rows do) and an object store of
// receipts and menu pictures laid out as MinIO lays them out on disk.

#include <cstdint>
#include <filesystem>
#include <string>

#include "backup/pg_tools.h"

struct BenchDatabase {
  std::string error;         // empty when the database was made
  std::uintmax_t bytes = 0;  // pg_database_size once filled
  std::string size_text;     // the same, as PostgreSQL prints it ("251 MB")
};

// Fills `database`, creating it when it does not exist (an installation's own database keeps its
// owner). Scale 8 gives about 250 MB.
BenchDatabase make_bench_database(const PgConnection& pg, const std::string& database,
                                  int scale = 8);

struct BenchObjects {
  std::string error;
  std::uintmax_t bytes = 0;  // the files written, all together
  int count = 0;
};

// Writes `count` objects under `minio_data_dir`/`bucket`: a folder per object, named like
// "2026-3/recibo-41.jpg", holding its "xl.meta" of a few hundred bytes to about 25 KiB (small
// objects live inline in MinIO's metadata file). The same call always writes the same bytes.
BenchObjects make_bench_objects(const std::filesystem::path& minio_data_dir, int count,
                                const std::string& bucket = "restaurante");

// Where `make_bench_objects` put object number `index`, for a benchmark that rewrites some.
std::filesystem::path bench_object_dir(const std::filesystem::path& minio_data_dir, int index,
                                       const std::string& bucket = "restaurante");
