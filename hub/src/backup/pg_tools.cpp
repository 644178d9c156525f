#include "backup/pg_tools.h"

#include <algorithm>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// `on_output`, when set, receives the output as it is produced; dump_database_to uses it to stream
// the dump.
ProgramResult run_tool(const PgConnection& pg, const char* name, std::vector<std::string> args,
                       std::chrono::milliseconds limit,
                       const std::function<bool(std::string_view)>& on_output = {}) {
  ChildSpec spec;
  spec.program = pg.bin_dir / name;
  spec.args = std::move(args);
  spec.env = base_child_env();
  // A user's own client settings must not redirect the tools elsewhere.
  for (const char* var :
       {"PGCONNECT_TIMEOUT=10", "PGAPPNAME=velmo-hub-backup", "PGSERVICEFILE=/nonexistent",
        "PGPASSFILE=/nonexistent", "PGSSLMODE=disable"}) {
    // Pointing the service and password files at a path that does not exist keeps a user's own
    // files from being read.
    spec.env.emplace_back(var);
  }
  // With --no-password in the arguments, a wrong password fails at once instead of waiting for a
  // prompt.
  spec.env.push_back("PGPASSWORD=" + pg.password);
  spec.run_as = pg.run_as;
  if (pg.low_priority) {
    // The lowest CPU priority and the idle I/O class; where either program is missing the tool
    // runs as it is.
    const std::filesystem::path nice = "/usr/bin/nice", ionice = "/usr/bin/ionice";
    std::error_code ec;
    if (std::filesystem::exists(nice, ec) && std::filesystem::exists(ionice, ec)) {
      // ionice's -t: where the idle class may not be set, the tool still runs.
      std::vector<std::string> wrapped = {"-n", "19", ionice.string(),      "-c",
                                          "3",  "-t", spec.program.string()};
      wrapped.insert(wrapped.end(), spec.args.begin(), spec.args.end());
      spec.program = nice;
      spec.args = std::move(wrapped);
    }
  }
  RunOptions options;
  options.time_limit = limit;
  options.capture = true;
  options.on_output = on_output;
  return run_child(spec, options);
}

std::vector<std::string> connection_args(const PgConnection& pg) {
  return {"--host=127.0.0.1", "--port=" + std::to_string(pg.port), "--username=" + pg.user,
          "--no-password"};
}

}  // namespace

// Embedded double quotes are doubled: my"db becomes "my""db".
std::string quote_ident(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Embedded single quotes are doubled: O'Brien becomes 'O''Brien'.
std::string quote_literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

ProgramResult run_sql(const PgConnection& pg, const std::string& database, const std::string& sql) {
  return run_sql(pg, database, std::vector<std::string>{sql});
}

ProgramResult run_sql(const PgConnection& pg, const std::string& database,
                      const std::vector<std::string>& steps) {
  std::vector<std::string> args = connection_args(pg);
  // --tuples-only and --no-align print bare rows with '|' between fields, which database_shape
  // splits. ON_ERROR_STOP makes a failing statement end psql with a non-zero exit.
  args.insert(args.end(), {"--no-psqlrc", "--quiet", "--no-align", "--tuples-only",
                           "--set=ON_ERROR_STOP=1", "--dbname=" + database});
  // Each step is a separate --command, run in order in one psql session; the first failure stops
  // the rest.
  for (const auto& sql : steps) args.push_back("--command=" + sql);
  return run_tool(pg, "psql", std::move(args), pg.statement_limit);
}

ProgramResult dump_database(const PgConnection& pg, const std::string& database,
                            const std::filesystem::path& out_file, const std::string& snapshot) {
  std::vector<std::string> args = connection_args(pg);
  args.insert(args.end(),
              {"--format=custom", "--file=" + out_file.string(), "--dbname=" + database});
  // With a snapshot name, pg_dump reads the database as that exported snapshot saw it.
  if (!snapshot.empty()) args.push_back("--snapshot=" + snapshot);
  return run_tool(pg, "pg_dump", std::move(args), pg.dump_limit);
}

ProgramResult dump_database_to(const PgConnection& pg, const std::string& database,
                               const std::function<bool(std::string_view)>& sink,
                               const std::string& snapshot) {
  std::vector<std::string> args = connection_args(pg);
  // Without --file, pg_dump writes to standard output, which reaches `sink`.
  args.insert(args.end(), {"--format=custom", "--dbname=" + database});
  if (!snapshot.empty()) args.push_back("--snapshot=" + snapshot);
  return run_tool(pg, "pg_dump", std::move(args), pg.dump_limit, sink);
}

ProgramResult restore_database(const PgConnection& pg, const std::string& database,
                               const std::filesystem::path& dump_file) {
  std::vector<std::string> args = connection_args(pg);
  // Stop at the first error: a half-loaded copy is thrown away, never swapped in. The objects are
  // made by the connecting role, whatever owners and grants the dump names.
  // Tables and indexes load two or more at a time: on two cores the load of one table overlaps
  // the index build of another.
  const unsigned jobs = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  args.insert(args.end(),
              {"--exit-on-error", "--no-owner", "--no-privileges", "--jobs=" + std::to_string(jobs),
               "--dbname=" + database, dump_file.string()});
  return run_tool(pg, "pg_restore", std::move(args), pg.dump_limit);
}

ProgramResult check_database(const PgConnection& pg, const std::string& database) {
  std::vector<std::string> args = connection_args(pg);
  // --install-missing lets pg_amcheck install the amcheck extension where it is absent.
  args.insert(args.end(), {"--install-missing", database});
  return run_tool(pg, "pg_amcheck", std::move(args), pg.statement_limit);
}

std::optional<DatabaseShape> database_shape(const PgConnection& pg, const std::string& database,
                                            bool& failed) {
  ProgramResult r = run_sql(
      pg, "postgres",
      "SELECT pg_catalog.pg_get_userbyid(datdba), pg_catalog.pg_encoding_to_char(encoding), "
      "datcollate, datctype, (SELECT spcname FROM pg_catalog.pg_tablespace t WHERE t.oid = "
      "dattablespace) FROM pg_catalog.pg_database WHERE datname = " +
          quote_literal(database));
  // `failed` separates a query that failed from a database that does not exist. The latter returns
  // nothing with `failed` false.
  failed = !r.started || r.exit_code != 0;
  if (failed) return std::nullopt;
  // Only the first output line is used; an empty one means no database has that name.
  std::string line = r.output.substr(0, r.output.find('\n'));
  if (line.empty()) return std::nullopt;
  std::vector<std::string> fields;
  std::stringstream ss(line);
  std::string f;
  while (std::getline(ss, f, '|')) fields.push_back(f);
  // A row that does not split into exactly five fields counts as a failure, not as a missing
  // database.
  if (fields.size() != 5) {
    failed = true;
    return std::nullopt;
  }
  return DatabaseShape{fields[0], fields[1], fields[2], fields[3], fields[4]};
}
