#pragma once
// The PostgreSQL client programs the backups use (pg_dump, pg_restore, psql), always over TCP to
// 127.0.0.1 as the superuser, the password passed in PGPASSWORD only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/run_program.h"

struct PgConnection {
  std::filesystem::path bin_dir;
  std::uint16_t port = 5432;
  std::string user = "postgres";
  std::string password;
};

std::string quote_ident(const std::string& name);
std::string quote_literal(const std::string& text);

// Runs SQL against `database` with psql; the output is unaligned, tuples only.
ProgramResult run_sql(const PgConnection& pg, const std::string& database, const std::string& sql);
// Several statements in one session, each in its own transaction, stopping at the first error.
ProgramResult run_sql(const PgConnection& pg, const std::string& database,
                      const std::vector<std::string>& steps);
ProgramResult dump_database(const PgConnection& pg, const std::string& database,
                            const std::filesystem::path& out_file);
ProgramResult restore_database(const PgConnection& pg, const std::string& database,
                               const std::filesystem::path& dump_file);

// The settings a database is created with, so that a restored copy matches the one it replaces.
struct DatabaseShape {
  std::string owner;
  std::string encoding;
  std::string collate;
  std::string ctype;
};
// Nothing when the database does not exist; throws nothing, returns nothing on a psql failure too,
// with `failed` set.
std::optional<DatabaseShape> database_shape(const PgConnection& pg, const std::string& database,
                                            bool& failed);
