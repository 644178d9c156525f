// The logins of the running hub's PostgreSQL: the web application's (hub.env's "postgres" and
// VELMO_HUB_POSTGRES_PASSWORD) has no superuser rights and owns the restaurant's database; only
// the hub logs in as a superuser, with a password of its own. An installation made by an earlier
// version, whose application logged in as the superuser, is moved to this with its data.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "backup/pg_tools.h"
#include "backup/test_postgres.h"
#include "support/hub_process.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Reads the whole file as it is, trailing newline included.
std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Two logins on the hub's PostgreSQL port. Building one reads the hub's password file, so build it
// only once the status reports postgres as RUNNING.
struct Logins {
  PgConnection app;  // as the web application logs in
  PgConnection hub;  // the hub's own superuser

  explicit Logins(const hubtest::HubEnv& env)
      : app{VELMO_PG_BIN_DIR, env.pg_port, "postgres", env.pg_password},
        hub{VELMO_PG_BIN_DIR, env.pg_port, "velmo_hub", hub_password(env)} {}

  // Keeps the text up to the first newline, so "abc\n" gives "abc". With no newline, find returns
  // npos and substr keeps the whole text.
  static std::string hub_password(const hubtest::HubEnv& env) {
    std::string text = read_text(env.data_home / "postgres-maintenance-password");
    return text.substr(0, text.find('\n'));
  }

  // Runs the statement under the given login. A nonzero exit is recorded as a non-fatal failure,
  // with the statement and its errors, and the output is returned anyway so the caller's
  // comparison still runs. Judging by the expected strings, rows come back one per line with
  // columns joined by '|'.
  std::string sql(const PgConnection& as, const std::string& database,
                  const std::string& statement) {
    ProgramResult r = run_sql(as, database, statement);
    EXPECT_EQ(r.exit_code, 0) << statement << "\n" << r.errors;
    return r.output;
  }

  // Every check that the application's login is an owner without superuser rights.
  void expect_application_confined(const fs::path& marker) {
    // Exactly two rows are expected, ordered by name. postgres has no superuser, create-role or
    // create-database right, velmo_hub has all three, and any role named velmo_hub_migration would
    // add a third row and fail.
    EXPECT_EQ(sql(hub, "postgres",
                  "SELECT rolname, rolsuper, rolcreaterole, rolcreatedb FROM pg_roles WHERE "
                  "rolname IN ('postgres', 'velmo_hub', 'velmo_hub_migration') ORDER BY 1"),
              "postgres|f|f|f\nvelmo_hub|t|t|t\n");
    // PostgreSQL gives objects created after initdb oids of 16384 and up. The query lists each
    // such relation, function, type and schema in velmo, and the velmo database itself, whose
    // owner is not postgres. An empty answer means the application's login owns all of them.
    EXPECT_EQ(sql(hub, "velmo",
                  "WITH app AS (SELECT oid FROM pg_roles WHERE rolname = 'postgres') "
                  "SELECT 'relation ' || oid::regclass FROM pg_class "
                  " WHERE oid >= 16384 AND relowner <> (SELECT oid FROM app) "
                  "UNION ALL SELECT 'function ' || oid::regprocedure FROM pg_proc "
                  " WHERE oid >= 16384 AND proowner <> (SELECT oid FROM app) "
                  "UNION ALL SELECT 'type ' || oid::regtype FROM pg_type "
                  " WHERE oid >= 16384 AND typowner <> (SELECT oid FROM app) "
                  "UNION ALL SELECT 'schema ' || nspname FROM pg_namespace "
                  " WHERE oid >= 16384 AND nspowner <> (SELECT oid FROM app) "
                  "UNION ALL SELECT 'database ' || datname FROM pg_database "
                  " WHERE datname = 'velmo' AND datdba <> (SELECT oid FROM app)"),
              "");
    // COPY TO PROGRAM needs superuser rights or membership in pg_execute_server_program. Refusal
    // is checked twice: by the exit code and by the marker file not existing.
    ProgramResult r =
        run_sql(app, "velmo", "COPY (SELECT 1) TO PROGRAM 'touch " + marker.string() + "'");
    EXPECT_NE(r.exit_code, 0) << "the application's login ran a program";
    EXPECT_FALSE(fs::exists(marker));
    // It still makes and changes its own tables.
    sql(app, "velmo", "CREATE TABLE IF NOT EXISTS app_check (x int); DROP TABLE app_check");
  }
};

// The password file's permission bits must be exactly 0600. The logs may hold neither password,
// nor any SCRAM-SHA-256 verifier. A failed stat ends only this helper.
void expect_secret_kept_privately(const hubtest::HubEnv& env, const std::string& hub_password) {
  struct stat st {};
  ASSERT_EQ(::stat((env.data_home / "postgres-maintenance-password").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string logs = env.logs();
  EXPECT_EQ(logs.find(hub_password), std::string::npos);
  EXPECT_EQ(logs.find(env.pg_password), std::string::npos);
  EXPECT_EQ(logs.find("SCRAM-SHA-256$"), std::string::npos);
}

// The wait also stops on ERROR, so a failed start ends the wait and is reported by the caller's
// check on RUNNING.
bool postgres_runs(const json& s) {
  return s["postgres"] == "RUNNING" || s["postgres"] == "ERROR";
}

TEST(HubDatabaseLogins, AFreshInstallationGivesTheApplicationNoSuperuserLogin) {
  hubtest::HubEnv env;
  env.use_real_postgres();
  // The COPY in expect_application_confined would create this file if the application's login
  // could run a program.
  const fs::path marker = env.root / "tmp" / "program-ran";
  hubtest::HubProcess hub(env);
  json s = hub.wait_status(postgres_runs);
  ASSERT_EQ(s["postgres"], "RUNNING") << s.dump() << env.logs();
  Logins logins(env);
  logins.expect_application_confined(marker);
  expect_secret_kept_privately(env, logins.hub.password);
}

// A data folder as an earlier version left it: initdb's superuser "postgres" with hub.env's
// password, the restaurant's database owned by it, the application's tables made by it.
void make_older_installation(hubtest::HubEnv& env) {
  // The account stays empty when the test is not root, so the tools run as the current user.
  // initdb refuses to run as root, so as root they run as "postgres", falling back to "nobody".
  std::optional<velmo_test::Account> account;
  if (::geteuid() == 0) {
    const passwd* pw = getpwnam("postgres");
    if (pw == nullptr) pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    account = velmo_test::Account{pw->pw_uid, pw->pw_gid};
  }
  const fs::path data = env.data_home / "data" / "postgres";
  const fs::path pwfile = env.root / "pw";
  // initdb takes the superuser's password from this file. The chmods that follow let the other
  // account read it and reach the data folder.
  std::ofstream(pwfile) << env.pg_password << "\n";
  ::chmod(pwfile.c_str(), 0644);
  ::chmod(env.data_home.c_str(), 0755);
  ::chmod((env.data_home / "data").c_str(), 0755);
  if (account) {
    ASSERT_EQ(::chown(data.c_str(), account->uid, account->gid), 0);
  }
  const std::string bin = VELMO_PG_BIN_DIR;
  ASSERT_EQ(velmo_test::run_as(account, {bin + "/initdb", "-D", data.string(), "-U", "postgres",
                                         "--auth=scram-sha-256", "--pwfile=" + pwfile.string(),
                                         "-E", "UTF8", "--locale=C", "--no-sync"}),
            0);
  fs::remove(pwfile);
  // Listens on the loopback address only. An empty unix_socket_directories makes no socket, so
  // every connection goes over TCP on env.pg_port.
  const std::string options = "-p " + std::to_string(env.pg_port) +
                              " -c listen_addresses=127.0.0.1 -c unix_socket_directories=";
  ASSERT_EQ(velmo_test::run_as(account, {bin + "/pg_ctl", "-D", data.string(), "-o", options, "-l",
                                         (data / "old.log").string(), "-w", "start"}),
            0);
  // Logs in as initdb's superuser, the way the earlier application did.
  PgConnection old{VELMO_PG_BIN_DIR, env.pg_port, "postgres", env.pg_password};
  // One object of each kind the ownership query looks at. The last table name, with a space and
  // embedded quotes, tests how the move quotes names.
  for (const auto& [database, statement] : std::vector<std::pair<std::string, std::string>>{
           {"postgres", "CREATE DATABASE velmo"},
           {"velmo", "CREATE TABLE orders (id serial PRIMARY KEY, item text NOT NULL)"},
           {"velmo", "INSERT INTO orders (item) VALUES ('Tacos al pastor'), ('Horchata')"},
           {"velmo", "CREATE SCHEMA kitchen"},
           {"velmo", "CREATE TYPE kitchen.station AS ENUM ('grill', 'fryer')"},
           {"velmo", "CREATE DOMAIN kitchen.qty AS int CHECK (VALUE > 0)"},
           {"velmo",
            "CREATE TABLE kitchen.tickets (id bigint GENERATED ALWAYS AS IDENTITY, "
            "station kitchen.station, n kitchen.qty)"},
           {"velmo", "CREATE SEQUENCE kitchen.ticket_numbers"},
           {"velmo", "CREATE VIEW kitchen.open AS SELECT * FROM kitchen.tickets"},
           {"velmo", "CREATE MATERIALIZED VIEW kitchen.counts AS SELECT count(*) FROM orders"},
           {"velmo",
            "CREATE FUNCTION kitchen.total() RETURNS bigint LANGUAGE sql AS "
            "'SELECT count(*) FROM public.orders'"},
           {"velmo", "CREATE TABLE \"Mesa \"\"Terraza\"\"\" (n int)"},
       }) {
    ProgramResult r = run_sql(old, database, statement);
    ASSERT_EQ(r.exit_code, 0) << statement << "\n" << r.errors;
  }
  // A fast stop leaves the folder shut down cleanly for the hub to start.
  ASSERT_EQ(velmo_test::run_as(account,
                               {bin + "/pg_ctl", "-D", data.string(), "-m", "fast", "-w", "stop"}),
            0);
}

TEST(HubDatabaseLogins, AnInstallationOfAnEarlierVersionIsMovedWithItsData) {
  hubtest::HubEnv env;
  env.use_real_postgres();
  make_older_installation(env);
  // An ASSERT failing inside make_older_installation returns only from that helper, so the test
  // has to stop here itself.
  if (HasFatalFailure()) return;
  const fs::path marker = env.root / "tmp" / "program-ran";
  // The serial column numbers the two inserted rows 1 and 2.
  const std::string orders = "1|Tacos al pastor\n2|Horchata\n";

  // Twice: the move happens once, and the second start finds everything in place.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    hubtest::HubProcess hub(env);
    json s = hub.wait_status(postgres_runs);
    ASSERT_EQ(s["postgres"], "RUNNING") << s.dump() << env.logs();
    Logins logins(env);
    EXPECT_EQ(logins.sql(logins.app, "velmo", "SELECT * FROM orders ORDER BY id"), orders);
    // Only the owner may refresh a materialized view. Inserting through the identity column, the
    // enum and the domain, and calling nextval, show that the moved objects are usable by the
    // application.
    logins.sql(
        logins.app, "velmo",
        "INSERT INTO kitchen.tickets (station, n) VALUES ('grill', 2); "
        "SELECT nextval('kitchen.ticket_numbers'); REFRESH MATERIALIZED VIEW kitchen.counts");
    logins.expect_application_confined(marker);
    // Oid 10 is the role initdb creates. Since "postgres" is no longer a superuser, initdb's role
    // must now carry the name velmo_hub.
    EXPECT_EQ(logins.sql(logins.hub, "postgres",
                         "SELECT oid FROM pg_roles WHERE rolname = "
                         "current_user"),
              "10\n")
        << "the hub's superuser is the one initdb made";
    expect_secret_kept_privately(env, logins.hub.password);
    // Stopped before the next round, so the second start opens the same data folder.
    hub.terminate();
  }
}

}  // namespace
