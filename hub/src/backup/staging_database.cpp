#include "backup/staging_database.h"

#include <filesystem>

#include "backup/phase_clock.h"
#include "backup/scram_verifier.h"
#include "backup/staged_database_check.h"

namespace fs = std::filesystem;

namespace {

// Room kept free beyond the restored copy's size on the database's disk, so that the live
// database can still write while the copy loads, and what the copy may grow by as it loads.
constexpr std::uint64_t kDatabaseMargin = 256u << 20;
constexpr std::uint64_t kGrowthPercent = 10;

}  // namespace

std::optional<std::string> staging_space_problem(const BackupContext& ctx) {
  ProgramResult r = run_sql(
      ctx.pg, "postgres",
      "SELECT pg_catalog.pg_database_size(oid), COALESCE(NULLIF(pg_catalog.pg_tablespace_location("
      "dattablespace), ''), pg_catalog.current_setting('data_directory')) FROM "
      "pg_catalog.pg_database WHERE datname = " +
          quote_literal(ctx.deps.pg_database));
  std::string line = r.output.substr(0, r.output.find('\n'));
  std::size_t bar = line.find('|');
  if (!r.started || r.exit_code != 0 || bar == std::string::npos) {
    // No live database to measure (a first restore) or PostgreSQL could not say: the load
    // itself tells of a full disk.
    if (r.exit_code != 0) ctx.log("restore: database size unknown: " + r.errors);
    return std::nullopt;
  }
  std::uint64_t size = 0;
  try {
    size = std::stoull(line.substr(0, bar));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const fs::path where = line.substr(bar + 1);
  std::error_code ec;
  auto space = fs::space(where, ec);
  if (ec) {
    ctx.log("restore: free space of " + where.string() + " unknown: " + ec.message());
    return std::nullopt;
  }
  const std::uint64_t needed = size + size * kGrowthPercent / 100 + kDatabaseMargin;
  if (space.available < needed) {
    ctx.log("restore: the database disk has " + std::to_string(space.available) +
            " bytes free; the restored copy needs " + std::to_string(needed));
    return "No hay espacio libre suficiente en el disco de la base de datos para restaurar: la "
           "copia restaurada necesita al menos " +
           std::to_string((needed + (1u << 20) - 1) >> 20) + " MB libres y quedan " +
           std::to_string(space.available >> 20) + " MB. Libera espacio y vuelve a intentarlo.";
  }
  return std::nullopt;
}

std::optional<StagingFailure> load_staging_database(const BackupContext& ctx,
                                                    const RestorePlan& plan,
                                                    const std::optional<DatabaseShape>& shape,
                                                    const std::filesystem::path& dump_file,
                                                    const std::function<bool()>& dump_ready,
                                                    const std::function<void()>& loaded) {
  const PgConnection& pg = ctx.pg;
  const auto& log = ctx.log;
  // The dump is loaded by a role of its own that owns the new database and nothing else: without
  // superuser, file or program rights, a crafted dump cannot run programs on this machine or
  // touch other databases. Its password never leaves this process but in PGPASSWORD; the
  // statement that creates it carries only the verifier.
  PhaseClock phases;
  const std::string restorer_password = random_password();
  const std::string create_role =
      "CREATE ROLE " + quote_ident(plan.restorer_role) +
      " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS PASSWORD " +
      quote_literal(scram_verifier(restorer_password));
  std::string create = "CREATE DATABASE " + quote_ident(plan.incoming_db) + " OWNER " +
                       quote_ident(plan.restorer_role) + " TEMPLATE template0";
  if (shape) {
    create += " ENCODING " + quote_literal(shape->encoding) + " LC_COLLATE " +
              quote_literal(shape->collate) + " LC_CTYPE " + quote_literal(shape->ctype);
    if (!shape->tablespace.empty()) create += " TABLESPACE " + quote_ident(shape->tablespace);
  }
  // One session, two statements, each its own transaction: the role, then its database.
  ProgramResult made = run_sql(pg, "postgres", std::vector<std::string>{create_role, create});
  if (made.exit_code != 0) {
    log("restore: create role or database failed: " + made.errors);
    return StagingFailure{500, "No se pudo preparar la base de datos para la restauración."};
  }
  PgConnection as_restorer = pg;
  as_restorer.user = plan.restorer_role;
  as_restorer.password = restorer_password;
  phases.mark("made");
  if (dump_ready && !dump_ready()) {
    return StagingFailure{500, "No se pudo preparar la base de datos para la restauración."};
  }
  phases.mark("waited for the dump");
  ProgramResult restored = restore_database(as_restorer, plan.incoming_db, dump_file);
  phases.mark("pg_restore");
  if (restored.exit_code == 0 && loaded) loaded();
  // What the restorer made passes to the web application's login, which has no superuser rights,
  // once the copy is known to hold nothing the application never makes; the restorer goes.
  const std::string owner = ctx.deps.pg_owner;
  ProgramResult handed_over;
  if (restored.exit_code == 0) {
    bool unchecked = false;
    auto refusal = staged_database_refusal(pg, plan.incoming_db, plan.restorer_role, unchecked);
    if (refusal) {
      log("restore: refused: " + *refusal);
      return StagingFailure{400, *refusal};
    }
    if (unchecked || role_reaches_beyond_its_database(pg, owner)) {
      log("restore: the restored copy could not be checked, or the application's login " + owner +
          " has superuser rights");
      return StagingFailure{
          500,
          "No se pudo revisar la base de datos restaurada. Los datos actuales no se modificaron."};
    }
    handed_over =
        run_sql(pg, plan.incoming_db,
                std::vector<std::string>{"REASSIGN OWNED BY " + quote_ident(plan.restorer_role) +
                                             " TO " + quote_ident(owner),
                                         "DROP OWNED BY " + quote_ident(plan.restorer_role)});
  }
  phases.mark("checked and handed over");
  log("restore: staging database " + phases.text());
  if (restored.exit_code != 0 || handed_over.exit_code != 0) {
    log("restore: pg_restore failed: " + restored.errors + handed_over.errors);
    return StagingFailure{500,
                          "No se pudo restaurar la base de datos: el respaldo no se cargó por "
                          "completo. Los datos actuales no se modificaron."};
  }
  return std::nullopt;
}
