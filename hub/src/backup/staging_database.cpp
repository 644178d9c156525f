#include "backup/staging_database.h"

#include "backup/scram_verifier.h"
#include "backup/staged_database_check.h"

std::optional<StagingFailure> load_staging_database(const BackupContext& ctx,
                                                    const RestorePlan& plan,
                                                    const std::optional<DatabaseShape>& shape,
                                                    const std::filesystem::path& dump_file) {
  const PgConnection& pg = ctx.pg;
  const auto& log = ctx.log;
  // The dump is loaded by a role of its own that owns the new database and nothing else: without
  // superuser, file or program rights, a crafted dump cannot run programs on this machine or
  // touch other databases. Its password never leaves this process but in PGPASSWORD; the
  // statement that creates it carries only the verifier.
  const std::string restorer_password = random_password();
  ProgramResult role_made =
      run_sql(pg, "postgres",
              "CREATE ROLE " + quote_ident(plan.restorer_role) +
                  " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS "
                  "PASSWORD " +
                  quote_literal(scram_verifier(restorer_password)));
  if (role_made.exit_code != 0) {
    log("restore: create role failed: " + role_made.errors);
    return StagingFailure{500, "No se pudo preparar la base de datos para la restauración."};
  }
  std::string create = "CREATE DATABASE " + quote_ident(plan.incoming_db) + " OWNER " +
                       quote_ident(plan.restorer_role) + " TEMPLATE template0";
  if (shape) {
    create += " ENCODING " + quote_literal(shape->encoding) + " LC_COLLATE " +
              quote_literal(shape->collate) + " LC_CTYPE " + quote_literal(shape->ctype);
  }
  ProgramResult created = run_sql(pg, "postgres", create);
  if (created.exit_code != 0) {
    log("restore: create database failed: " + created.errors);
    return StagingFailure{500, "No se pudo preparar la base de datos para la restauración."};
  }
  PgConnection as_restorer = pg;
  as_restorer.user = plan.restorer_role;
  as_restorer.password = restorer_password;
  ProgramResult restored = restore_database(as_restorer, plan.incoming_db, dump_file);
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
  if (restored.exit_code != 0 || handed_over.exit_code != 0) {
    log("restore: pg_restore failed: " + restored.errors + handed_over.errors);
    return StagingFailure{500,
                          "No se pudo restaurar la base de datos: el respaldo no se cargó por "
                          "completo. Los datos actuales no se modificaron."};
  }
  return std::nullopt;
}
