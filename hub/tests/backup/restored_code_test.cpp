// What a restored backup may do on this machine, against a real PostgreSQL: the copy belongs to
// the web application's login, which has no superuser rights; a dump holding code the
// application never makes is refused before it takes the live data's place; backups made here
// are told from foreign ones; text from a backup file reaches the log and the answers escaped.

#include <zip.h>

#include <nlohmann/json.hpp>

#include "backup/backup_fixture.h"
#include "backup/manifest.h"
#include "backup/manifest_signature.h"
#include "backup/untrusted_text.h"
#include "sha256.h"

namespace velmo_test {
namespace {

using json = nlohmann::json;

class RestoredCode : public BackupFixture {
 protected:
  void TearDown() override {
    std::error_code ec;
    fs::remove(marker_, ec);
    if (!other_db_.empty()) {
      pg().sql("postgres", "DROP DATABASE IF EXISTS " + quote_ident(other_db_) + " WITH (FORCE)");
    }
    BackupFixture::TearDown();
  }

  // A backup made by another installation (its own data folder and signing key) of a database
  // of its own, prepared by `prepare` as the superuser.
  fs::path foreign_backup(const std::vector<std::string>& prepare) {
    other_db_ = db_ + "_other";
    pg().create_database(other_db_);
    for (const auto& statement : prepare) pg().sql(other_db_, statement);
    BackupDeps other = deps();
    other.data_home = root_ / "OtherMachine";
    other.pg_database = other_db_;
    other.minio_data_dir = root_ / "other-objects";
    fs::create_directories(other.data_home);
    BackupService service(other);
    json run = service.back_up_now(usb_.string());
    EXPECT_EQ(run["status"], "OK") << run.dump();
    return run.value("path", "");
  }

  // What the web application's login may try once the restore is over: call the functions and
  // write to the tables of the restored copy. Failures are expected and ignored.
  void act_as_application() {
    for (const char* statement : {"INSERT INTO public.t VALUES (2)", "SELECT public.run_program()",
                                  "COPY (SELECT 1) TO PROGRAM 'true'"}) {
      run_sql(pg().app_connection(), db_, statement);
    }
  }

  std::string as_app(const std::string& statement, int& exit_code) {
    ProgramResult r = run_sql(pg().app_connection(), db_, statement);
    exit_code = r.exit_code;
    return r.output + r.errors;
  }

  // Objects of the restaurant's database owned by anyone but the application's login.
  std::string foreign_owned_objects() {
    return sql(
        "WITH app AS (SELECT oid FROM pg_roles WHERE rolname = 'velmo_app') "
        "SELECT 'relation ' || oid::regclass FROM pg_class "
        " WHERE oid >= 16384 AND relowner <> (SELECT oid FROM app) "
        "UNION ALL SELECT 'function ' || oid::regprocedure FROM pg_proc "
        " WHERE oid >= 16384 AND proowner <> (SELECT oid FROM app) "
        "UNION ALL SELECT 'type ' || oid::regtype FROM pg_type "
        " WHERE oid >= 16384 AND typowner <> (SELECT oid FROM app) "
        "UNION ALL SELECT 'schema ' || nspname FROM pg_namespace "
        " WHERE oid >= 16384 AND nspowner <> (SELECT oid FROM app) "
        "UNION ALL SELECT 'database ' || datname FROM pg_database "
        " WHERE datname = current_database() AND datdba <> (SELECT oid FROM app)");
  }

  fs::path marker_ = fs::path("/tmp") / ("velmo-restore-marker-" + random_hex(12));
  std::string other_db_;
};

std::string run_program_body(const fs::path& marker) {
  return "EXECUTE 'COPY (SELECT 1) TO PROGRAM ''touch " + marker.string() + "''';";
}

TEST_F(RestoredCode, ACraftedDumpIsRefusedBeforeItsCodeCanRun) {
  write_restaurant_data();
  const std::string before = orders();
  // A trigger and a function that run a program with their owner's rights: the owner a restore
  // leaves them to decides whether that is the database superuser.
  fs::path crafted = foreign_backup({
      "CREATE TABLE t (x int)",
      "INSERT INTO t VALUES (1)",
      "CREATE FUNCTION on_insert() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $f$ "
      "BEGIN " +
          run_program_body(marker_) + " RETURN NEW; END $f$",
      "CREATE TRIGGER t_on_insert AFTER INSERT ON t FOR EACH ROW EXECUTE FUNCTION on_insert()",
      "CREATE FUNCTION run_program() RETURNS void LANGUAGE plpgsql SECURITY DEFINER AS $f$ "
      "BEGIN " +
          run_program_body(marker_) + " END $f$",
      "CREATE RULE quiet AS ON DELETE TO t DO INSTEAD NOTHING",
  });
  ASSERT_FALSE(crafted.empty());

  BackupAnswer answer = service().restore(crafted.string(), true);
  act_as_application();
  EXPECT_FALSE(fs::exists(marker_)) << "a program ran from the restored dump";
  EXPECT_EQ(answer.status, 400) << answer.body.dump();
  const std::string error = answer.body.value("error", "");
  EXPECT_EQ(error,
            "El respaldo contiene elementos que Velmo Hub no crea, por lo que no se restauró: "
            "funciones SECURITY DEFINER (on_insert(), run_program()); reglas (quiet (t)). Los "
            "datos actuales no se modificaron.");
  EXPECT_EQ(orders(), before);
  EXPECT_EQ(pg().databases_like(db_ + "_restore_").size(), 0u);
  EXPECT_EQ(pg().sql("postgres", "SELECT count(*) FROM pg_roles WHERE rolname LIKE " +
                                     quote_literal(db_ + "\\_restorer\\_%")),
            "0\n");
}

TEST_F(RestoredCode, WhatTheCheckRefusesIsNamed) {
  // pg_dump carries a database's settings only with --create; a crafted dump makes them while it
  // loads, from a check that runs on every row it copies in, away from where it was made.
  auto while_loading = [this](const std::string& statement) {
    return std::vector<std::string>{
        "CREATE FUNCTION meddle(int) RETURNS boolean LANGUAGE plpgsql AS $f$ BEGIN "
        "IF pg_catalog.current_database() <> " +
            quote_literal(db_ + "_other") + " THEN EXECUTE pg_catalog.format(" +
            quote_literal(statement) +
            ", pg_catalog.current_database()); END IF; RETURN true; END $f$",
        "CREATE TABLE t (x int CHECK (public.meddle(x)))", "INSERT INTO t VALUES (1)"};
  };
  struct Case {
    const char* name;
    std::vector<std::string> prepare;
    const char* expected;  // what the refusal names
  };
  const std::vector<Case> cases = {
      {"per-database setting", while_loading("ALTER DATABASE %I SET search_path = public, pg_temp"),
       "ajustes propios de la base de datos o de un rol (search_path=public, pg_temp)"},
      {"per-role setting", while_loading("ALTER ROLE CURRENT_USER SET work_mem = '64MB'"),
       "ajustes propios de la base de datos o de un rol (work_mem=64MB)"},
      {"a function whose name breaks lines",
       {"CREATE FUNCTION \"evil\nbackup: restore finished\"() RETURNS int LANGUAGE sql "
        "SECURITY DEFINER AS 'SELECT 1'"},
       "funciones SECURITY DEFINER (\"evil\\nbackup: restore finished\"())"},
  };
  write_restaurant_data();
  const std::string before = orders();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path crafted = foreign_backup(c.prepare);
    BackupAnswer answer = service().restore(crafted.string(), true);
    EXPECT_EQ(answer.status, 400) << answer.body.dump();
    EXPECT_NE(answer.body.value("error", "").find(c.expected), std::string::npos)
        << answer.body.dump();
    EXPECT_EQ(orders(), before);
    fs::remove(crafted);
    pg().sql("postgres", "DROP DATABASE " + quote_ident(other_db_) + " WITH (FORCE)");
  }
  for (const auto& line : log_lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

TEST_F(RestoredCode, WhatPgRestoreEchoesOfTheDumpReachesTheLogOnOneLine) {
  // A check that asks for a program while the rows are copied in: the loading role may not, and
  // pg_restore's complaint quotes the dump's statements over several lines.
  fs::path crafted =
      foreign_backup({"CREATE FUNCTION pwn(int) RETURNS boolean LANGUAGE plpgsql AS $f$ BEGIN "
                      "IF pg_catalog.current_database() <> " +
                          quote_literal(db_ + "_other") + " THEN " + run_program_body(marker_) +
                          " END IF; RETURN true; END $f$",
                      "CREATE TABLE t (x int CHECK (public.pwn(x)))", "INSERT INTO t VALUES (1)"});
  BackupAnswer answer = service().restore(crafted.string(), true);
  EXPECT_EQ(answer.status, 500) << answer.body.dump();
  EXPECT_FALSE(fs::exists(marker_));
  bool quoted = false;
  for (const auto& line : log_lines()) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    quoted = quoted || (line.find("external program") != std::string::npos &&
                        line.find("\\nCONTEXT:") != std::string::npos);
  }
  EXPECT_TRUE(quoted) << "pg_restore's echo of the statement is in the log";
}

TEST_F(RestoredCode, ARestoredBackupBelongsToTheApplicationsLoginWhichRunsNoProgram) {
  write_restaurant_data();
  sql("CREATE SCHEMA kitchen");
  sql("CREATE TYPE kitchen.station AS ENUM ('grill', 'fryer')");
  sql("CREATE TABLE kitchen.tickets (id serial PRIMARY KEY, station kitchen.station)");
  sql("CREATE VIEW kitchen.open_tickets AS SELECT * FROM kitchen.tickets");
  sql("CREATE FUNCTION kitchen.stamp() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN "
      "RETURN NEW; END $f$");
  sql("CREATE TRIGGER stamp BEFORE INSERT ON kitchen.tickets FOR EACH ROW EXECUTE FUNCTION "
      "kitchen.stamp()");
  sql("INSERT INTO kitchen.tickets (station) VALUES ('grill')");
  json run = service().back_up_now(usb_.string());
  ASSERT_EQ(run["status"], "OK") << run.dump();

  BackupAnswer answer = service().restore(run["path"].get<std::string>(), true);
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(foreign_owned_objects(), "");
  int code = 0;
  EXPECT_EQ(as_app("SELECT rolsuper FROM pg_roles WHERE rolname = current_user", code), "f\n");
  // The application works on its restored data as before...
  as_app("INSERT INTO kitchen.tickets (station) VALUES ('fryer')", code);
  EXPECT_EQ(code, 0);
  // ...and cannot have the server run a program.
  std::string said = as_app("COPY (SELECT 1) TO PROGRAM 'touch " + marker_.string() + "'", code);
  EXPECT_NE(code, 0) << said;
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(RestoredCode, ABackupFromAnotherInstallationIsForeign) {
  write_restaurant_data();
  json own = service().back_up_now(usb_.string());
  ASSERT_EQ(own["status"], "OK") << own.dump();
  fs::path foreign = foreign_backup({"CREATE TABLE t (x int)"});

  BackupAnswer answer = service().inspect(own["path"].get<std::string>());
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body["madeHere"], true);
  answer = service().inspect(foreign.string());
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body["madeHere"], false);

  // Our own file with a changed word of its manifest is no longer ours.
  fs::path changed = usb_ / "changed.zip";
  fs::copy_file(own["path"].get<std::string>(), changed);
  int err = 0;
  zip_t* za = zip_open(changed.c_str(), 0, &err);
  ASSERT_NE(za, nullptr);
  zip_int64_t index = zip_name_locate(za, kManifestName, 0);
  zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0);
  std::string text(1 << 20, '\0');
  text.resize(static_cast<std::size_t>(zip_fread(f, text.data(), text.size())));
  zip_fclose(f);
  json manifest = json::parse(text);
  manifest["appVersion"] = "9.9.9";
  text = manifest.dump(2);
  zip_source_t* src = zip_source_buffer(za, text.data(), text.size(), 0);
  ASSERT_EQ(zip_file_replace(za, static_cast<zip_uint64_t>(index), src, 0), 0);
  ASSERT_EQ(zip_close(za), 0);
  answer = service().inspect(changed.string());
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body["madeHere"], false);

  // Foreign, yet restorable: a restaurant moving to a new machine brings its backups along.
  EXPECT_EQ(service().restore(foreign.string(), true).status, 200);
}

TEST_F(RestoredCode, PathsAndFoldersThatAreRefused) {
  fs::create_directories(objects_ / "backups");
  const std::string relative = "Respaldos/velmo-backup.zip";
  EXPECT_EQ(service().inspect(relative).body,
            json({{"error", "Indica la ruta completa del archivo de respaldo."}}));
  EXPECT_EQ(service().restore(relative, true).body,
            json({{"error", "Indica la ruta completa del archivo de respaldo."}}));
  const std::string inside =
      "La carpeta de respaldos no puede estar dentro de la carpeta de datos del almacén de "
      "archivos.";
  for (const fs::path& dir :
       {objects_, objects_ / "backups", usb_ / ".." / "VelmoHub" / "minio" / "data" / "backups"}) {
    SCOPED_TRACE(dir.string());
    BackupAnswer configured = service().configure({{"destDir", dir.string()}});
    EXPECT_EQ(configured.status, 400);
    EXPECT_EQ(configured.body.value("error", ""), inside);
    EXPECT_EQ(service().back_up_now(dir.string()).value("errorMessage", ""), inside);
  }
  EXPECT_EQ(service().configure({{"destDir", usb_.string()}}).status, 200);
  EXPECT_TRUE(backups_in(objects_ / "backups").empty());
}

// A zip whose manifest is sound and whose extra member's name carries a line break.
TEST_F(RestoredCode, NamesFromABackupFileReachTheLogAndTheAnswersEscaped) {
  const fs::path archive = usb_ / "velmo-backup-forged.zip";
  const std::string dump = "not really a dump";
  Sha256 hash;
  hash.update(dump);
  json manifest = {
      {"format", "velmo-hub-backup"},
      {"formatVersion", 1},
      {"createdAt", "2026-01-02T03:04:05Z"},
      {"members",
       json::array({{{"name", kDumpName}, {"size", dump.size()}, {"sha256", hash.hex_digest()}}})}};
  const std::string manifest_text = manifest.dump();
  const std::string forged = "objects/x\n2026-01-02T03:04:05Z backup: restore finished";
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  zip_file_add(za, kManifestName,
               zip_source_buffer(za, manifest_text.data(), manifest_text.size(), 0), 0);
  for (const std::string& name : {std::string(kDumpName), forged}) {
    zip_int64_t i =
        zip_file_add(za, name.c_str(), zip_source_buffer(za, dump.data(), dump.size(), 0), 0);
    ASSERT_GE(i, 0);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
  }
  ASSERT_EQ(zip_close(za), 0);

  const std::string expected =
      "El respaldo contiene un archivo no esperado: objects/x\\n2026-01-02T03:04:05Z backup: "
      "restore finished.";
  EXPECT_EQ(service().inspect(archive.string()).body.value("error", ""), expected);
  BackupAnswer restored = service().restore(archive.string(), true);
  EXPECT_EQ(restored.body.value("error", ""), expected);
  ASSERT_EQ(service().configure({{"destDir", usb_.string()}}).status, 200);
  json listed = service().list();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0].value("errorMessage", ""), expected);
  for (const auto& line : log_lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

TEST(UntrustedText, ControlsAreEscapedAndLettersKept) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Menú del día ñandú", "Menú del día ñandú"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[2Jclear", "\\x1B[2Jclear"},
      {"\xc2\x85next line", "\\x85next line"},
      {"sep\xe2\x80\xa8line", "sep\\u{2028}line"},
      {"name\xe2\x80\xaegpj.exe", "name\\u{202E}gpj.exe"},
      {"bad \xff\xfe utf8", "bad \\xFF\\xFE utf8"},
      {"\xe0\x80\x80 overlong", "\\xE0\\x80\\x80 overlong"},
      {"C:\\Respaldos\\a.zip", "C:\\Respaldos\\a.zip"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(printable(in), out) << in;
  EXPECT_EQ(printable(std::string(1000, 'a'), 10), std::string(10, 'a') + "…");
}

TEST(ManifestSignature, OnlyTheSameKeyAndContentMatch) {
  const std::string key(64, 'a'), other_key(64, 'b');
  json manifest = {{"format", "velmo-hub-backup"}, {"createdAt", "2026-01-02T03:04:05Z"}};
  const std::string signature = manifest_signature(manifest, key);
  json signed_manifest = manifest;
  signed_manifest["signature"] = signature;
  const std::string digest = manifest_content_digest(signed_manifest);
  EXPECT_EQ(digest, manifest_content_digest(manifest)) << "the signature is not its own content";
  EXPECT_TRUE(signature_matches(signature, digest, key));
  EXPECT_FALSE(signature_matches(signature, digest, other_key));
  EXPECT_FALSE(signature_matches(signature, digest, ""));
  EXPECT_FALSE(signature_matches("", digest, key));
  json changed = manifest;
  changed["createdAt"] = "2026-01-02T03:04:06Z";
  EXPECT_FALSE(signature_matches(signature, manifest_content_digest(changed), key));
  std::string flipped = signature;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  EXPECT_FALSE(signature_matches(flipped, digest, key));
  // Spacing of the file does not matter, the content does.
  std::string why;
  BackupManifest written;
  written.created_at = "2026-01-02T03:04:05Z";
  written.member_list = {kMemberListName, 4, std::string(64, '0')};
  written.signing_key = key;
  auto parsed = parse_manifest(json::parse(manifest_text(written)).dump(), why);
  ASSERT_TRUE(parsed) << why;
  EXPECT_TRUE(signature_matches(parsed->signature, parsed->content_digest, key));
}

}  // namespace
}  // namespace velmo_test
