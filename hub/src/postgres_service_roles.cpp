/*
 * Brings the database's logins into one shape: the hub's own superuser, logging in with the hub's
 * password, and the application's role without superuser rights, which owns the restaurant's
 * database and its objects. settle_database_logins first tries the hub's superuser; when that
 * fails, it moves an older installation whose application login was the bootstrap superuser, and
 * then runs shape_roles. Each step is a psql script fed on standard input. Passwords reach the
 * server only as SCRAM verifiers computed in the hub or through PGPASSWORD, and failures are
 * logged through complaint.
 */
#include "postgres_service_roles.h"

#include <sstream>
#include <vector>

#include "backup/pg_tools.h"
#include "backup/scram_verifier.h"
#include "child_process.h"
#include "hub_log.h"

using namespace std::chrono_literals;

namespace {

// Objects of the restaurant's database that a superuser owns pass to the application's role.
// The bootstrap superuser's objects cannot be handed over with REASSIGN OWNED (PostgreSQL keeps
// no record of what that role owns), so they are found in the catalogues. Members of extensions
// stay with the extension; sequences of a column follow their table.
// psql puts no variables into a dollar-quoted body: the role's name comes in as a literal.
std::string hand_over_objects(const std::string& app_user) {
  // Each UNION arm lists ALTER ... OWNER statements for one catalogue; oids from 16384 up are
  // objects made after initdb, so built-in ones stay put. Array types and the row types of tables
  // are skipped, as they follow their element or table. All statements run in one DO block, so one
  // failure undoes every change in it.
  return R"sql(
DO $handover$
DECLARE
  target name := )sql" +
         quote_literal(app_user) + R"sql(;
  statement text;
BEGIN
  FOR statement IN
    WITH supers AS (SELECT oid FROM pg_catalog.pg_roles WHERE rolsuper),
    members AS (SELECT classid, objid FROM pg_catalog.pg_depend WHERE deptype = 'e')
    SELECT format('ALTER SCHEMA %I OWNER TO %I', n.nspname, target)
      FROM pg_catalog.pg_namespace n
     WHERE n.oid >= 16384 AND n.nspowner IN (SELECT oid FROM supers)
       AND (n.tableoid, n.oid) NOT IN (SELECT * FROM members)
    UNION ALL
    SELECT format('ALTER %s %s OWNER TO %I',
                  CASE c.relkind WHEN 'v' THEN 'VIEW' WHEN 'm' THEN 'MATERIALIZED VIEW'
                                 WHEN 'f' THEN 'FOREIGN TABLE' WHEN 'S' THEN 'SEQUENCE'
                                 ELSE 'TABLE' END,
                  c.oid::pg_catalog.regclass, target)
      FROM pg_catalog.pg_class c
     WHERE c.oid >= 16384 AND c.relkind IN ('r', 'p', 'v', 'm', 'f', 'S')
       AND c.relowner IN (SELECT oid FROM supers)
       AND (c.tableoid, c.oid) NOT IN (SELECT * FROM members)
       AND NOT (c.relkind = 'S' AND EXISTS (
             SELECT FROM pg_catalog.pg_depend d
              WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass AND d.objid = c.oid
                AND d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass
                AND d.deptype IN ('a', 'i')))
    UNION ALL
    SELECT format('ALTER ROUTINE %s OWNER TO %I', p.oid::pg_catalog.regprocedure, target)
      FROM pg_catalog.pg_proc p
     WHERE p.oid >= 16384 AND p.proowner IN (SELECT oid FROM supers)
       AND (p.tableoid, p.oid) NOT IN (SELECT * FROM members)
    UNION ALL
    SELECT format('ALTER %s %s OWNER TO %I', CASE t.typtype WHEN 'd' THEN 'DOMAIN' ELSE 'TYPE' END,
                  t.oid::pg_catalog.regtype, target)
      FROM pg_catalog.pg_type t
     WHERE t.oid >= 16384 AND t.typowner IN (SELECT oid FROM supers)
       AND t.typtype IN ('b', 'c', 'd', 'e', 'r')
       AND (t.typrelid = 0 OR (SELECT relkind FROM pg_catalog.pg_class WHERE oid = t.typrelid) = 'c')
       AND NOT EXISTS (SELECT FROM pg_catalog.pg_type e WHERE e.typarray = t.oid)
       AND (t.tableoid, t.oid) NOT IN (SELECT * FROM members)
    UNION ALL
    SELECT format('ALTER LARGE OBJECT %s OWNER TO %I', l.oid, target)
      FROM pg_catalog.pg_largeobject_metadata l
     WHERE l.lomowner IN (SELECT oid FROM supers)
    UNION ALL
    SELECT format('ALTER COLLATION %s OWNER TO %I', c.oid::pg_catalog.regcollation, target)
      FROM pg_catalog.pg_collation c
     WHERE c.oid >= 16384 AND c.collowner IN (SELECT oid FROM supers)
       AND (c.tableoid, c.oid) NOT IN (SELECT * FROM members)
    UNION ALL
    SELECT format('ALTER OPERATOR %s OWNER TO %I', o.oid::pg_catalog.regoperator, target)
      FROM pg_catalog.pg_operator o
     WHERE o.oid >= 16384 AND o.oprowner IN (SELECT oid FROM supers)
       AND (o.tableoid, o.oid) NOT IN (SELECT * FROM members)
    UNION ALL
    SELECT format('ALTER TEXT SEARCH CONFIGURATION %s OWNER TO %I', c.oid::pg_catalog.regconfig,
                  target)
      FROM pg_catalog.pg_ts_config c
     WHERE c.oid >= 16384 AND c.cfgowner IN (SELECT oid FROM supers)
       AND (c.tableoid, c.oid) NOT IN (SELECT * FROM members)
    UNION ALL
    SELECT format('ALTER TEXT SEARCH DICTIONARY %s OWNER TO %I',
                  d.oid::pg_catalog.regdictionary, target)
      FROM pg_catalog.pg_ts_dict d
     WHERE d.oid >= 16384 AND d.dictowner IN (SELECT oid FROM supers)
       AND (d.tableoid, d.oid) NOT IN (SELECT * FROM members)
    UNION ALL
    SELECT format('ALTER STATISTICS %I.%I OWNER TO %I', n.nspname, s.stxname, target)
      FROM pg_catalog.pg_statistic_ext s JOIN pg_catalog.pg_namespace n ON n.oid = s.stxnamespace
     WHERE s.stxowner IN (SELECT oid FROM supers)
  LOOP
    EXECUTE statement;
  END LOOP;
END
$handover$;
)sql";
}

// Holds a reference to the logins, so a Psql must not outlive the DatabaseLogins it was made from;
// user and password pick the role psql logs in as.
struct Psql {
  const DatabaseLogins& logins;
  std::string user;
  std::string password;
};

// Runs a psql script as `as` (variables given as psql's own, quoted by psql itself). Its output
// is captured, never written to a log whole: a failing statement is echoed with its text, which
// may hold a password verifier.
ProgramResult psql(const Psql& as, const std::string& database, const std::string& script,
                   const std::vector<std::pair<std::string, std::string>>& variables = {},
                   bool one_transaction = false) {
  ChildSpec spec;
  spec.program = as.logins.bin_dir / "psql";
  // -X skips any psqlrc, -A and -t give bare rows, and ON_ERROR_STOP makes the first failing
  // statement end psql with a nonzero exit code instead of going on with the script.
  spec.args = {"-X", "-q",
               "-A", "-t",
               "-v", "ON_ERROR_STOP=1",
               "-h", "127.0.0.1",
               "-p", std::to_string(as.logins.port),
               "-U", as.user,
               "-d", database};
  if (one_transaction) spec.args.push_back("--single-transaction");
  for (const auto& [name, value] : variables) {
    // Names and values here are the hub's own role and database names, never secrets.
    spec.args.push_back("--set=" + name + "=" + value);
  }
  spec.env = base_child_env();
  // Pointing the service and password files at a path that does not exist keeps settings or
  // passwords found on the machine away from psql; each connection attempt gives up after 10 s.
  for (const char* var :
       {"PGCONNECT_TIMEOUT=10", "PGAPPNAME=velmo-hub", "PGSERVICEFILE=/nonexistent",
        "PGPASSFILE=/nonexistent", "PGSSLMODE=disable"}) {
    spec.env.emplace_back(var);
  }
  spec.env.push_back("PGPASSWORD=" + as.password);
  spec.stdin_text = script;
  RunOptions options = within(120s);
  // Captured output stays in the result instead of going to the service log; the whole run is
  // limited to 120 s.
  options.capture = true;
  return run_child(spec, options);
}

// psql's complaint without the echoed statements, for the log.
std::string complaint(const ProgramResult& r) {
  std::stringstream lines(r.errors);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("ERROR:") == std::string::npos && line.find("FATAL:") == std::string::npos &&
        line.find("error:") == std::string::npos) {
      continue;
    }
    if (line.find("SCRAM-SHA-256$") != std::string::npos) continue;
    if (!out.empty()) out += " / ";
    out += line;
  }
  // When no line is kept, the answer is just the exit code, e.g. 'exit code 3'.
  return out.empty() ? "exit code " + std::to_string(r.exit_code) : out;
}

bool can_log_in(const Psql& as) {
  // Any failure, whether a wrong password, a missing role or a server not answering, reads as
  // false.
  return psql(as, "postgres", "SELECT 1;\n").exit_code == 0;
}

// The application's role: a login without superuser rights and without the roles that reach the
// server's files and programs, owning the restaurant's database and everything in it.
ProgramResult shape_roles(const Psql& hub) {
  const DatabaseLogins& l = hub.logins;
  // In order, the script drops the migration superuser a move may have left, creates the
  // application role when missing, and refuses one with oid 10, the bootstrap superuser. It then
  // sets the role's rights and its password as a verifier made in the hub, revokes superuser and
  // server-file roles it is a member of, creates the database when missing, makes the role its
  // owner, and hands over the objects inside it. :'x' and :"x" are psql's literal and identifier
  // quoting.
  std::string script =
      "DROP ROLE IF EXISTS " + quote_ident(kMigrationSuperuser) +
      ";\n"
      "SELECT format('CREATE ROLE %I LOGIN', :'app_user') WHERE NOT EXISTS "
      "(SELECT FROM pg_catalog.pg_roles WHERE rolname = :'app_user')\\gexec\n"
      "DO $check$ BEGIN IF (SELECT oid FROM pg_catalog.pg_roles WHERE rolname = " +
      quote_literal(l.app_user) +
      ") = 10 THEN RAISE EXCEPTION 'the application role is the bootstrap superuser'; "
      "END IF; END $check$;\n"
      "ALTER ROLE :\"app_user\" LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION "
      "NOBYPASSRLS INHERIT CONNECTION LIMIT -1 VALID UNTIL 'infinity' PASSWORD " +
      quote_literal(scram_verifier(l.app_password)) +
      ";\n"
      "SELECT format('REVOKE %I FROM %I', r.rolname, :'app_user') "
      "FROM pg_catalog.pg_auth_members m JOIN pg_catalog.pg_roles r ON r.oid = m.roleid "
      "WHERE m.member = (SELECT oid FROM pg_catalog.pg_roles WHERE rolname = :'app_user') "
      "AND (r.rolsuper OR r.rolname IN ('pg_execute_server_program', 'pg_read_server_files', "
      "'pg_write_server_files'))\\gexec\n"
      "SELECT format('CREATE DATABASE %I OWNER %I', :'database', :'app_user') WHERE NOT EXISTS "
      "(SELECT FROM pg_catalog.pg_database WHERE datname = :'database')\\gexec\n"
      "ALTER DATABASE :\"database\" OWNER TO :\"app_user\";\n"
      "\\connect :database\n" +
      hand_over_objects(l.app_user);
  // This is not run as one transaction, since CREATE DATABASE refuses a transaction block; each
  // step checks first or overwrites, so a run cut short is completed on the next start.
  return psql(hub, "postgres", script, {{"app_user", l.app_user}, {"database", l.database}});
}

// An installation of an earlier version: the application logs in as the superuser. A second
// superuser is made with the hub's password, which renames the old one to the hub's name (a
// session cannot rename its own role); the application's role is then created anew.
std::optional<std::string> move_older_installation(const Psql& hub, const Psql& migration,
                                                   const Psql& app) {
  const DatabaseLogins& l = hub.logins;
  // When the migration superuser already logs in with the hub's password, as after a move cut
  // short past this step, it is not made again.
  if (!can_log_in(migration)) {
    // Logs in as the application with its own password and, only when that role is a superuser,
    // makes the migration superuser with the hub's password.
    ProgramResult made =
        psql(app, "postgres",
             "DO $check$ BEGIN IF NOT (SELECT rolsuper FROM pg_catalog.pg_roles WHERE rolname = "
             "current_user) THEN RAISE EXCEPTION 'the application role is no superuser'; END IF; "
             "END $check$;\n"
             "SELECT format('CREATE ROLE %I', :'migration') WHERE NOT EXISTS "
             "(SELECT FROM pg_catalog.pg_roles WHERE rolname = :'migration')\\gexec\n"
             "ALTER ROLE :\"migration\" SUPERUSER LOGIN PASSWORD " +
                 quote_literal(scram_verifier(l.hub_password)) + ";\n",
             {{"migration", kMigrationSuperuser}});
    if (made.exit_code != 0) {
      hub_log(
          "database logins: no way in as the hub's superuser, nor as the application's "
          "superuser of an earlier version: " +
          complaint(made));
      return std::string(
          "No se pudo entrar a PostgreSQL con la cuenta de mantenimiento de Velmo Hub.");
    }
  }
  hub_log(
      "moving the database logins of an earlier version: the application's login loses "
      "its superuser rights");
  // As the migration superuser: when no role has the hub's name yet, the application role must be
  // oid 10 and is renamed, e.g. 'postgres' becomes the hub's superuser. The hub's role then gets
  // superuser, login and the hub's password. One transaction keeps the rename and the password
  // together.
  ProgramResult renamed =
      psql(migration, "postgres",
           "DO $rename$ BEGIN\n"
           "  IF NOT EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolname = " +
               quote_literal(kHubSuperuser) +
               ") THEN\n"
               "    IF (SELECT oid FROM pg_catalog.pg_roles WHERE rolname = " +
               quote_literal(l.app_user) +
               ") IS DISTINCT FROM 10 THEN\n"
               "      RAISE EXCEPTION 'the application role is not the bootstrap superuser';\n"
               "    END IF;\n"
               "    EXECUTE format('ALTER ROLE %I RENAME TO %I', " +
               quote_literal(l.app_user) + ", " + quote_literal(kHubSuperuser) +
               ");\n"
               "  END IF;\n"
               "END $rename$;\n"
               "ALTER ROLE " +
               quote_ident(kHubSuperuser) + " SUPERUSER LOGIN PASSWORD " +
               quote_literal(scram_verifier(l.hub_password)) + ";\n",
           {}, true);
  if (renamed.exit_code != 0) {
    hub_log("database logins: the move of an earlier version failed: " + complaint(renamed));
    return std::string("No se pudo actualizar el acceso a la base de datos de PostgreSQL.");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> settle_database_logins(const DatabaseLogins& logins) {
  Psql hub{logins, kHubSuperuser, logins.hub_password};
  // Both superusers log in with the hub's password; shape_roles drops the migration one again.
  Psql migration{logins, kMigrationSuperuser, logins.hub_password};
  Psql app{logins, logins.app_user, logins.app_password};
  if (!can_log_in(hub)) {
    if (auto error = move_older_installation(hub, migration, app)) return error;
  }
  // Runs on every start, so a changed application password in the settings, for example, is set on
  // the next start.
  ProgramResult shaped = shape_roles(hub);
  if (shaped.exit_code != 0) {
    hub_log("database logins: " + complaint(shaped));
    return std::string("No se pudo preparar el acceso a la base de datos de PostgreSQL.");
  }
  return std::nullopt;
}
