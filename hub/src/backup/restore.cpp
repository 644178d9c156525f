#include "backup/restore.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "backup/archive_reader.h"
#include "backup/backup_run.h"
#include "backup/scram_verifier.h"
#include "backup/time_text.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDiskFull = "No queda espacio libre en el disco de destino.";

std::string random_suffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::to_string(gen() % 1000000000ULL);
}

std::string lower_stamp(SystemTime t) {
  std::string s = file_stamp_utc(t);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool looks_like_disk_full(const fs::path& dir, int sys_errno, const std::string& detail) {
  if (sys_errno == ENOSPC || detail.find("No space left on device") != std::string::npos) {
    return true;
  }
  std::error_code ec;
  auto space = fs::space(dir, ec);
  return !ec && space.available < (1u << 20);
}

}  // namespace

// A restore cut short leaves its folders beside the object store's: unpacked objects (never in
// use), and the replaced folder. When the crash came between the two renames of the swap the
// object store has no folder at all, and the replaced one is put back; otherwise the replaced
// folder is no longer needed. The database swap is a single transaction and needs no repair.
void recover_interrupted_restore(const BackupContext& ctx) {
  const BackupDeps& deps = ctx.deps;
  const auto& log = ctx.log;
  std::error_code ec;
  for (fs::directory_iterator it(deps.data_home, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(".restore-", 0) == 0) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
  const fs::path objects = deps.minio_data_dir;
  if (objects.empty()) return;
  const std::string name = objects.filename().string();
  std::vector<fs::path> replaced;
  for (fs::directory_iterator it(objects.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string entry = it->path().filename().string();
    std::error_code rm;
    if (entry.rfind(name + ".restore-", 0) == 0) fs::remove_all(it->path(), rm);
    if (entry.rfind(name + ".old-", 0) == 0) replaced.push_back(it->path());
  }
  std::sort(replaced.begin(), replaced.end());
  if (!replaced.empty() && !fs::exists(objects, ec)) {
    fs::rename(replaced.back(), objects, ec);
    log("object store folder put back after an interrupted restore: " + replaced.back().string());
    replaced.pop_back();
  }
  for (const auto& p : replaced) {
    std::error_code rm;
    fs::remove_all(p, rm);
  }
}

BackupAnswer restore_backup(const BackupContext& ctx, const fs::path& archive,
                            bool skip_safety_snapshot) {
  const BackupDeps& deps = ctx.deps;
  const PgConnection& pg = ctx.pg;
  const auto& log = ctx.log;
  // Refuse what is plainly not a backup before touching anything, the safety copy included.
  ArchiveSummary summary = read_backup_manifest(archive);
  if (!summary.manifest) return {400, {{"error", summary.error->message}}};
  if (!deps.postgres_running || !deps.postgres_running()) {
    return {409, {{"error", "PostgreSQL no está en marcha. Inicia los servicios para restaurar."}}};
  }

  json safety_path = nullptr;
  if (!skip_safety_snapshot) {
    ctx.progress("Guardando una copia de los datos actuales…", std::nullopt);
    BackupOutcome safety =
        make_backup(ctx, default_backup_dir(ctx.deps), BackupKind::PreRestoreSafety);
    if (!safety.error.empty()) {
      return {500,
              {{"error", "No se pudo guardar la copia de los datos actuales: " + safety.error},
               {"code", "BACKUP_SAFETY_FAILED"}}};
    }
    safety_path = safety.path.string();
  }

  const std::string stamp = lower_stamp(std::chrono::system_clock::now()) + random_suffix();
  const std::string db = deps.pg_database;
  const std::string incoming_db = db + "_restore_" + stamp;
  const std::string restorer = db + "_restorer_" + stamp;
  const std::string outgoing_db = db + "_old_" + stamp;
  const fs::path work = deps.data_home / (".restore-" + stamp);
  const fs::path objects = deps.minio_data_dir;
  const bool has_objects = !objects.empty();
  fs::path incoming_objects = objects;
  incoming_objects += ".restore-" + stamp;
  fs::path outgoing_objects = objects;
  outgoing_objects += ".old-" + stamp;

  std::error_code ec;
  auto cleanup = [&] {
    std::error_code rm;
    fs::remove_all(work, rm);
    if (has_objects) fs::remove_all(incoming_objects, rm);
  };
  auto drop = [&](const std::string& name) {
    ProgramResult r =
        run_sql(pg, "postgres", "DROP DATABASE IF EXISTS " + quote_ident(name) + " WITH (FORCE)");
    if (r.exit_code != 0) log("could not drop database " + name + ": " + r.errors);
  };
  auto drop_role = [&](const std::string& name) {
    ProgramResult r = run_sql(pg, "postgres", "DROP ROLE IF EXISTS " + quote_ident(name));
    if (r.exit_code != 0) log("could not drop role " + name + ": " + r.errors);
  };
  auto fail = [&](int status, const std::string& message) {
    cleanup();
    return BackupAnswer{status, {{"error", message}}};
  };

  // 1. Unpack into folders of our own, checking every member against its checksum.
  ctx.progress("Verificando el respaldo…", 0);
  fs::create_directories(work, ec);
  if (ec) return fail(500, "No se pudo preparar la restauración en el disco.");

  const fs::path dump_file = work / kDumpName;
  fs::path objects_target = has_objects ? incoming_objects : work / "objects";
  auto extracted = extract_backup_archive(archive, dump_file, objects_target, [&ctx](double f) {
    ctx.progress("Verificando el respaldo…", static_cast<int>(std::floor(f * 100)));
  });
  if (extracted) {
    log("restore: unpacking failed: " + extracted->detail);
    bool full = looks_like_disk_full(deps.data_home, extracted->system_errno, extracted->detail);
    if (full) return fail(500, kDiskFull);
    return fail(extracted->system_errno != 0 ? 500 : 400, extracted->message);
  }

  // pg_restore runs under the database's account when the hub runs as root; the dump, private
  // to the hub like everything it unpacks, is handed to that account.
  if (pg.run_as && (::chown(work.c_str(), pg.run_as->uid, pg.run_as->gid) != 0 ||
                    ::chown(dump_file.c_str(), pg.run_as->uid, pg.run_as->gid) != 0)) {
    return fail(500, "No se pudo preparar la restauración en el disco.");
  }

  // 2. Load the dump into a new database shaped like the current one. A copy left half loaded by
  // an earlier restore that was cut short goes first.
  ctx.progress("Restaurando la base de datos…", std::nullopt);
  ProgramResult leftovers =
      run_sql(pg, "postgres",
              "SELECT datname FROM pg_catalog.pg_database WHERE left(datname, " +
                  std::to_string(db.size() + 9) + ") = " + quote_literal(db + "_restore_"));
  std::stringstream leftover_names(leftovers.output);
  for (std::string name; std::getline(leftover_names, name);) {
    if (!name.empty()) drop(name);
  }
  ProgramResult leftover_roles =
      run_sql(pg, "postgres",
              "SELECT rolname FROM pg_catalog.pg_roles WHERE left(rolname, " +
                  std::to_string(db.size() + 10) + ") = " + quote_literal(db + "_restorer_"));
  std::stringstream leftover_role_names(leftover_roles.output);
  for (std::string name; std::getline(leftover_role_names, name);) {
    if (!name.empty()) drop_role(name);
  }
  bool lookup_failed = false;
  std::optional<DatabaseShape> shape = database_shape(pg, db, lookup_failed);
  if (lookup_failed) return fail(500, "No se pudo consultar la base de datos actual.");
  // The dump is loaded by a role of its own that owns the new database and nothing else: without
  // superuser, file or program rights, a crafted dump cannot run programs on this machine or
  // touch other databases. Its password never leaves this process but in PGPASSWORD; the
  // statement that creates it carries only the verifier.
  const std::string restorer_password = random_password();
  ProgramResult role_made =
      run_sql(pg, "postgres",
              "CREATE ROLE " + quote_ident(restorer) +
                  " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS "
                  "PASSWORD " +
                  quote_literal(scram_verifier(restorer_password)));
  if (role_made.exit_code != 0) {
    log("restore: create role failed: " + role_made.errors);
    return fail(500, "No se pudo preparar la base de datos para la restauración.");
  }
  std::string create = "CREATE DATABASE " + quote_ident(incoming_db) + " OWNER " +
                       quote_ident(restorer) + " TEMPLATE template0";
  if (shape) {
    create += " ENCODING " + quote_literal(shape->encoding) + " LC_COLLATE " +
              quote_literal(shape->collate) + " LC_CTYPE " + quote_literal(shape->ctype);
  }
  ProgramResult created = run_sql(pg, "postgres", create);
  if (created.exit_code != 0) {
    log("restore: create database failed: " + created.errors);
    drop_role(restorer);
    return fail(500, "No se pudo preparar la base de datos para la restauración.");
  }
  PgConnection as_restorer = pg;
  as_restorer.user = restorer;
  as_restorer.password = restorer_password;
  ProgramResult restored = restore_database(as_restorer, incoming_db, dump_file);
  // What the restorer made passes to the owner of the database it replaces, as a restore by the
  // superuser left it; the restorer goes.
  const std::string owner = shape ? shape->owner : pg.user;
  ProgramResult handed_over;
  if (restored.exit_code == 0) {
    handed_over = run_sql(pg, incoming_db,
                          std::vector<std::string>{"REASSIGN OWNED BY " + quote_ident(restorer) +
                                                       " TO " + quote_ident(owner),
                                                   "DROP OWNED BY " + quote_ident(restorer)});
  }
  if (restored.exit_code != 0 || handed_over.exit_code != 0) {
    log("restore: pg_restore failed: " + restored.errors + handed_over.errors);
    drop(incoming_db);
    drop_role(restorer);
    return fail(500,
                "No se pudo restaurar la base de datos: el respaldo no se cargó por completo. "
                "Los datos actuales no se modificaron.");
  }
  drop_role(restorer);
  fs::remove(dump_file, ec);

  // 3. Swap the databases in one transaction, once nobody is connected to the current one.
  ctx.progress("Reemplazando los datos…", std::nullopt);
  const std::string q_db = quote_ident(db), q_in = quote_ident(incoming_db),
                    q_out = quote_ident(outgoing_db);
  // Renames need the database free: nobody may connect any more, those connected are ended (and
  // waited for), then the renames run in one transaction. A connection slipping in between makes
  // the attempt fail harmlessly, and it is tried again.
  auto swap = [&](const std::string& renames, const std::string& busy_db, bool lock_out) {
    std::vector<std::string> steps;
    if (lock_out) {
      steps.push_back("ALTER DATABASE " + quote_ident(busy_db) + " ALLOW_CONNECTIONS false");
    }
    steps.push_back(
        "SELECT pg_catalog.pg_terminate_backend(pid, 5000) FROM pg_catalog.pg_stat_activity "
        "WHERE datname = " +
        quote_literal(busy_db) + " AND pid <> pg_catalog.pg_backend_pid()");
    steps.push_back(renames);
    for (int attempt = 0; attempt < 20; ++attempt) {
      ProgramResult r = run_sql(pg, "postgres", steps);
      if (r.exit_code == 0) return true;
      log("restore: swap attempt failed: " + r.errors);
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  std::string swap_in = shape ? "ALTER DATABASE " + q_db + " RENAME TO " + q_out +
                                    "; ALTER DATABASE " + q_in + " RENAME TO " + q_db
                              : "ALTER DATABASE " + q_in + " RENAME TO " + q_db;
  // New connections would keep the old database busy; the web server is restarted afterwards.
  if (!swap(swap_in, db, shape.has_value())) {
    if (shape) run_sql(pg, "postgres", "ALTER DATABASE " + q_db + " ALLOW_CONNECTIONS true");
    drop(incoming_db);
    return fail(500,
                "No se pudo reemplazar la base de datos. Los datos actuales no se modificaron.");
  }

  // 4. Swap the object store's folder the same way; on failure put the database back too.
  if (has_objects) {
    if (deps.stop_object_store) deps.stop_object_store();
    struct StartAgain {
      const BackupDeps& deps;
      ~StartAgain() {
        if (deps.start_object_store) deps.start_object_store();
      }
    } start_again{deps};
    bool had_objects = fs::exists(objects, ec);
    if (had_objects) fs::rename(objects, outgoing_objects, ec);
    if (!ec) fs::rename(incoming_objects, objects, ec);
    if (ec) {
      log("restore: object folder swap failed: " + ec.message());
      std::error_code back;
      if (had_objects && !fs::exists(objects, back)) fs::rename(outgoing_objects, objects, back);
      std::string swap_back = shape ? "ALTER DATABASE " + q_db + " RENAME TO " + q_in +
                                          "; ALTER DATABASE " + q_out + " RENAME TO " + q_db +
                                          "; ALTER DATABASE " + q_db + " ALLOW_CONNECTIONS true"
                                    : "ALTER DATABASE " + q_db + " RENAME TO " + q_in;
      if (!swap(swap_back, db, false)) {
        // Both databases are still there (the replaced one under its temporary name): nothing
        // is lost, but the data is now half restored and the user must know.
        return fail(500,
                    "No se pudieron reemplazar los archivos del almacén después de restaurar la "
                    "base de datos. Vuelve a intentar la restauración.");
      }
      drop(incoming_db);
      return fail(500,
                  "No se pudieron reemplazar los archivos del almacén. Los datos actuales no se "
                  "modificaron.");
    }
  }

  // 5. The restored data is in place: the replaced data goes, and the web server starts afresh.
  if (shape) drop(outgoing_db);
  if (has_objects) fs::remove_all(outgoing_objects, ec);
  cleanup();
  ctx.progress("Reiniciando el servidor web…", std::nullopt);
  if (deps.restart_web_server) deps.restart_web_server();
  log("restore finished from " + archive.string());
  return {200, {{"status", "OK"}, {"safetyBackupPath", safety_path}}};
}
