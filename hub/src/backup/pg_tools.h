#pragma once
// The PostgreSQL client programs the backups use (pg_dump, pg_restore, psql), always over TCP to
// 127.0.0.1 as the superuser, from an argument vector (never through a shell), with the password
// in PGPASSWORD of their own small environment only, so it never shows in a process listing or a
// log. Each has a time limit; a tool past it is ended and its run fails.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"

struct PgConnection {
  std::filesystem::path bin_dir;
  std::uint16_t port = 5432;
  std::string user = "postgres";
  std::string password;
  // The account the tools run under; the PostgreSQL account when the hub runs as root, so that
  // no flaw of a tool runs with the hub's rights.
  std::optional<RunAs> run_as = std::nullopt;
  std::chrono::milliseconds statement_limit{std::chrono::minutes(10)};  // psql
  std::chrono::milliseconds dump_limit{std::chrono::hours(2)};          // pg_dump, pg_restore
  // Run the tools under nice and ionice, for work that must not slow the restaurant down.
  bool low_priority = false;
};

std::string quote_ident(const std::string& name);
std::string quote_literal(const std::string& text);

// Runs SQL against `database` with psql; the output is unaligned, tuples only.
ProgramResult run_sql(const PgConnection& pg, const std::string& database, const std::string& sql);
// Several statements in one session, each in its own transaction, stopping at the first error.
ProgramResult run_sql(const PgConnection& pg, const std::string& database,
                      const std::vector<std::string>& steps);
// `snapshot`: an exported snapshot to dump from (empty: pg_dump's own).
ProgramResult dump_database(const PgConnection& pg, const std::string& database,
                            const std::filesystem::path& out_file,
                            const std::string& snapshot = {});
// The same dump handed to `sink` as pg_dump writes it, so that it need not be stored anywhere
// first. A sink answering false ends pg_dump and fails the run. Written to a pipe, the dump has
// no table of data offsets; pg_restore finds each table's data by skipping over the others in
// the file, also when it loads several at a time.
ProgramResult dump_database_to(const PgConnection& pg, const std::string& database,
                               const std::function<bool(std::string_view)>& sink,
                               const std::string& snapshot = {});
// Loads the dump as `pg.user`, who becomes the owner of everything it makes; connect as a role
// without superuser rights, so that nothing in the dump can reach beyond the database.
ProgramResult restore_database(const PgConnection& pg, const std::string& database,
                               const std::filesystem::path& dump_file);

// Checks the tables and indexes of `database` with pg_amcheck (installing its extension there when
// missing); within the statement limit.
ProgramResult check_database(const PgConnection& pg, const std::string& database);

// The settings a database is created with, so that a restored copy matches the one it replaces.
struct DatabaseShape {
  std::string owner;
  std::string encoding;
  std::string collate;
  std::string ctype;
  std::string tablespace;  // where its files lie: the restored copy goes to the same disk
};
// Nothing when the database does not exist; throws nothing, returns nothing on a psql failure too,
// with `failed` set.
std::optional<DatabaseShape> database_shape(const PgConnection& pg, const std::string& database,
                                            bool& failed);
