/*
 * Builds the benchmark data: a PostgreSQL database filled by pgbench plus an extra table of random
 * hash texts, and a tree of per-object folders each holding one "xl.meta" file.
 * make_bench_database runs each step through run_sql or run_child, stops at the first one that
 * fails and names that step in the error. Its last query yields the size both as a byte count and
 * as printed text. make_bench_objects places each object with bench_object_dir and stops at the
 * first folder or file it cannot write, keeping the counts of what was written so far.
 */
#include "bench_data.h"

#include <cstdio>
#include <system_error>

namespace fs = std::filesystem;

BenchDatabase make_bench_database(const PgConnection& pg, const std::string& database, int scale) {
  BenchDatabase out;
  ProgramResult exists =
      run_sql(pg, "postgres",
              "SELECT count(*) FROM pg_database WHERE datname = " + quote_literal(database));
  // Starting from the existence query's result means a failing query is reported as the CREATE
  // DATABASE error, and an existing database passes through without being created again.
  ProgramResult created = exists;
  // The count's text starts with "0" only when no such database exists; a count of "1" skips
  // creation.
  if (exists.exit_code == 0 && exists.output.rfind("0", 0) == 0) {
    created = run_sql(pg, "postgres", "CREATE DATABASE " + quote_ident(database));
  }
  if (created.exit_code != 0) {
    out.error = "CREATE DATABASE: " + created.errors;
    return out;
  }
  ChildSpec pgbench;
  pgbench.program = pg.bin_dir / "pgbench";
  pgbench.args = {"--host=127.0.0.1",
                  "--port=" + std::to_string(pg.port),
                  "--username=" + pg.user,
                  "--initialize",
                  "--scale=" + std::to_string(scale),
                  "--quiet",
                  database};
  pgbench.env = base_child_env();
  pgbench.env.push_back("PGPASSWORD=" + pg.password);
  pgbench.run_as = pg.run_as;
  RunOptions capture;
  capture.capture = true;
  capture.time_limit = std::chrono::minutes(30);
  ProgramResult init = run_child(pgbench, capture);
  if (init.exit_code != 0) {
    out.error = "pgbench: " + init.errors;
    return out;
  }
  ProgramResult notes = run_sql(pg, database,
                                "CREATE TABLE order_notes AS SELECT g AS id, "
                                "md5(random()::text) AS a, md5(random()::text) AS b "
                                "FROM generate_series(1, 550000) g; "
                                "CREATE INDEX ON order_notes (a)");
  if (notes.exit_code != 0) {
    out.error = "order_notes: " + notes.errors;
    return out;
  }
  ProgramResult size = run_sql(pg, database,
                               "SELECT pg_database_size(current_database()) || ' ' || "
                               "pg_size_pretty(pg_database_size(current_database()))");
  if (size.exit_code != 0) {
    out.error = "size: " + size.errors;
    return out;
  }
  // The query prints e.g. "262144000 250 MB\n": trailing newlines are trimmed, the number before
  // the first space becomes bytes and the rest becomes size_text.
  std::string text = size.output;
  text.erase(text.find_last_not_of('\n') + 1);
  std::size_t space = text.find(' ');
  out.bytes = std::stoull(text.substr(0, space));
  out.size_text = space == std::string::npos ? text : text.substr(space + 1);
  return out;
}

fs::path bench_object_dir(const fs::path& minio_data_dir, int index, const std::string& bucket) {
  // Index 41 gives "2026-5/recibo-41.jpg", since the month folders cycle by index modulo 12.
  return minio_data_dir / bucket / ("2026-" + std::to_string(index % 12)) /
         ("recibo-" + std::to_string(index) + ".jpg");
}

BenchObjects make_bench_objects(const fs::path& minio_data_dir, int count,
                                const std::string& bucket) {
  BenchObjects out;
  // Bytes that do not compress to nothing, as a JPEG's would not.
  std::string bytes(64 << 10, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  for (int i = 0; i < count; ++i) {
    fs::path dir = bench_object_dir(minio_data_dir, i, bucket);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      out.error = dir.string() + ": " + ec.message();
      return out;
    }
    // Sizes cycle by index modulo 7, from 400 bytes up to 400 + 6 × 4096 = 24976 bytes; index 3
    // writes 12688.
    std::size_t size = 400 + static_cast<std::size_t>(i % 7) * 4096;
    std::FILE* meta = std::fopen((dir / "xl.meta").c_str(), "wb");
    if (meta == nullptr) {
      out.error = (dir / "xl.meta").string() + ": cannot be written";
      return out;
    }
    bool written = std::fwrite(bytes.data(), 1, size, meta) == size;
    // The file is closed before a short write is reported, so no handle stays open on failure.
    if (std::fclose(meta) != 0 || !written) {
      out.error = (dir / "xl.meta").string() + ": cannot be written";
      return out;
    }
    out.bytes += size;
    ++out.count;
  }
  return out;
}
