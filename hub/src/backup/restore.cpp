#include "backup/restore.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "backup/archive_reader.h"
#include "backup/backup_run.h"
#include "backup/restore_journal.h"
#include "backup/scram_verifier.h"
#include "backup/staged_database_check.h"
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

bool present(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

// The work of a restore on the database and the folders, shared by the restore itself and by the
// recovery after a restart.
class Restorer {
 public:
  Restorer(const BackupContext& ctx, RestorePlan& plan) : ctx_(ctx), plan_(plan) {}

  // Reached a named point: for the tests that end the hub there.
  void reached(const char* point) const {
    if (ctx_.deps.on_restore_step) ctx_.deps.on_restore_step(point);
  }

  bool record(const char* step) {
    // The folder swap begins after this step is written; what it starts from is kept with it.
    if (std::string(step) == kSwappingObjects) plan_.had_objects = present(plan_.objects);
    plan_.step = step;
    std::string error = write_journal(ctx_.deps, plan_);
    if (!error.empty()) ctx_.log("restore: " + error);
    reached(step);
    return error.empty();
  }

  // Statements of the swap wait at most this long for a lock and run at most this long, so a
  // session that holds the database cannot hold the restore.
  ProgramResult swap_sql(std::vector<std::string> statements) const {
    statements.insert(statements.begin(),
                      {"SET lock_timeout = '10s'", "SET statement_timeout = '60s'"});
    return run_sql(ctx_.pg, "postgres", statements);
  }

  // The names among the restore's databases that exist; nothing when PostgreSQL cannot say.
  std::optional<std::set<std::string>> databases() const {
    ProgramResult r =
        run_sql(ctx_.pg, "postgres",
                "SELECT datname FROM pg_catalog.pg_database WHERE datname IN (" +
                    quote_literal(plan_.database) + ", " + quote_literal(plan_.incoming_db) + ", " +
                    quote_literal(plan_.outgoing_db) + ")");
    if (!r.started || r.exit_code != 0) return std::nullopt;
    std::set<std::string> names;
    std::stringstream lines(r.output);
    for (std::string name; std::getline(lines, name);) {
      if (!name.empty()) names.insert(name);
    }
    return names;
  }

  bool drop(const std::string& name) const {
    ProgramResult r = run_sql(ctx_.pg, "postgres",
                              "DROP DATABASE IF EXISTS " + quote_ident(name) + " WITH (FORCE)");
    if (r.exit_code != 0) ctx_.log("could not drop database " + name + ": " + r.errors);
    return r.exit_code == 0;
  }

  bool drop_role(const std::string& name) const {
    ProgramResult r = run_sql(ctx_.pg, "postgres", "DROP ROLE IF EXISTS " + quote_ident(name));
    if (r.exit_code != 0) ctx_.log("could not drop role " + name + ": " + r.errors);
    return r.exit_code == 0;
  }

  bool allow_connections() const {
    ProgramResult r =
        swap_sql({"ALTER DATABASE " + quote_ident(plan_.database) + " ALLOW_CONNECTIONS true"});
    if (r.exit_code != 0) ctx_.log("restore: could not allow connections again: " + r.errors);
    return r.exit_code == 0;
  }

  // Renames need the database free: those connected are ended (and waited for), then the renames
  // run in one transaction. A connection slipping in between makes the attempt fail harmlessly,
  // and it is tried again.
  bool rename_databases(const std::string& renames, const std::string& busy_db) const {
    std::vector<std::string> steps = {
        "SELECT pg_catalog.pg_terminate_backend(pid, 5000) FROM pg_catalog.pg_stat_activity "
        "WHERE datname = " +
            quote_literal(busy_db) + " AND pid <> pg_catalog.pg_backend_pid()",
        renames};
    for (int attempt = 0; attempt < 20; ++attempt) {
      ProgramResult r = swap_sql(steps);
      if (r.exit_code == 0) return true;
      ctx_.log("restore: swap attempt failed: " + r.errors);
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::string swap_in_statement() const {
    const std::string q_db = quote_ident(plan_.database), q_in = quote_ident(plan_.incoming_db),
                      q_out = quote_ident(plan_.outgoing_db);
    return plan_.replaces_database ? "ALTER DATABASE " + q_db + " RENAME TO " + q_out +
                                         "; ALTER DATABASE " + q_in + " RENAME TO " + q_db
                                   : "ALTER DATABASE " + q_in + " RENAME TO " + q_db;
  }

  std::string swap_back_statement() const {
    const std::string q_db = quote_ident(plan_.database), q_in = quote_ident(plan_.incoming_db),
                      q_out = quote_ident(plan_.outgoing_db);
    return plan_.replaces_database ? "ALTER DATABASE " + q_db + " RENAME TO " + q_in +
                                         "; ALTER DATABASE " + q_out + " RENAME TO " + q_db
                                   : "ALTER DATABASE " + q_db + " RENAME TO " + q_in;
  }

  // Whether the swap of the databases has committed, from what PostgreSQL holds; nothing when it
  // cannot say.
  std::optional<bool> database_swapped() const {
    auto names = databases();
    if (!names) return std::nullopt;
    if (names->count(plan_.incoming_db) != 0) return false;
    return plan_.replaces_database ? names->count(plan_.outgoing_db) != 0
                                   : names->count(plan_.database) != 0;
  }

  // Moves the unpacked objects into the object store's place, from wherever an earlier attempt
  // stopped. False when they are gone before they could be moved in.
  bool move_objects_in() {
    if (plan_.objects.empty()) return true;
    // Without the unpacked folder the swap is either done already or cannot be done.
    if (!present(plan_.incoming_objects)) {
      return present(plan_.objects) && (!plan_.had_objects || present(plan_.outgoing_objects));
    }
    std::error_code ec;
    if (present(plan_.objects)) {
      fs::path away = plan_.outgoing_objects;
      // The object store may have made itself a new folder since the first half of an earlier
      // attempt: it is set aside, never deleted.
      if (present(away)) away += "-later";
      fs::rename(plan_.objects, away, ec);
      if (ec) {
        ctx_.log("restore: could not move the object store's folder away: " + ec.message());
        return false;
      }
    }
    reached("objects-moved-out");
    fs::rename(plan_.incoming_objects, plan_.objects, ec);
    if (ec) {
      ctx_.log("restore: could not move the restored objects in: " + ec.message());
      return false;
    }
    flush_to_disk(plan_.objects.parent_path());
    return true;
  }

  // Puts the object store's own folder back when a swap stopped halfway.
  void put_objects_back() {
    if (plan_.objects.empty()) return;
    std::error_code ec;
    if (!present(plan_.objects) && present(plan_.outgoing_objects)) {
      fs::rename(plan_.outgoing_objects, plan_.objects, ec);
      if (ec) ctx_.log("restore: could not put the object store's folder back: " + ec.message());
    }
  }

  void remove_folders() {
    std::error_code ec;
    fs::remove_all(plan_.work, ec);
    if (!plan_.objects.empty()) {
      fs::remove_all(plan_.incoming_objects, ec);
      if (present(plan_.objects)) fs::remove_all(plan_.outgoing_objects, ec);
    }
  }

  // Undoes a restore whose database swap has not committed (or has been reversed): the live data
  // stays as it was. False when PostgreSQL could not be reached, so it must be tried again.
  bool undo() {
    put_objects_back();
    remove_folders();
    bool done = true;
    if (plan_.step != kUnpacking) {
      if (plan_.replaces_database) done = allow_connections() && done;
      done = drop(plan_.incoming_db) && done;
      // The role that loaded the dump owns the restored copy, so it can only go after it.
      if (!plan_.restorer_role.empty()) done = drop_role(plan_.restorer_role) && done;
    }
    if (done) remove_journal(ctx_.deps);
    return done;
  }

  // Finishes a restore whose data is in place: the replaced data goes.
  bool finish() {
    bool done = true;
    if (plan_.replaces_database) done = drop(plan_.outgoing_db);
    done = allow_connections() && done;
    if (!plan_.restorer_role.empty()) done = drop_role(plan_.restorer_role) && done;
    remove_folders();
    if (done) remove_journal(ctx_.deps);
    return done;
  }

  // Swaps the object store's folder with MinIO stopped; after that the restore is finished.
  // When the restored objects cannot be moved in, the database swap is reversed.
  enum class ObjectSwap { Done, Undone, Stuck };
  ObjectSwap swap_objects() {
    bool moved = true;
    if (!plan_.objects.empty()) {
      if (ctx_.deps.stop_object_store) ctx_.deps.stop_object_store();
      moved = move_objects_in();
      if (!moved) put_objects_back();
      if (ctx_.deps.start_object_store) ctx_.deps.start_object_store();
    }
    if (moved) {
      record(kFinishing);
      return ObjectSwap::Done;
    }
    record(kUndoing);
    return reverse_database_swap() ? ObjectSwap::Undone : ObjectSwap::Stuck;
  }

  bool reverse_database_swap() {
    auto swapped = database_swapped();
    if (!swapped) return false;
    if (*swapped && !rename_databases(swap_back_statement(), plan_.database)) return false;
    return undo();
  }

 private:
  const BackupContext& ctx_;
  RestorePlan& plan_;
};

}  // namespace

RecoveryResult recover_interrupted_restore(const BackupContext& ctx) {
  std::optional<RestorePlan> plan = read_journal(ctx.deps);
  if (!plan) {
    std::error_code ec;
    if (fs::exists(journal_path(ctx.deps), ec)) {
      ctx.log("restore journal unreadable; left for a person to look at");
    }
    return RecoveryResult::Nothing;
  }
  Restorer r(ctx, *plan);
  ctx.log("finishing or undoing a restore cut short at step " + plan->step);
  const std::string step = plan->step;
  if (step == kUnpacking || step == kLoading) {
    return r.undo() ? RecoveryResult::Undone : RecoveryResult::Pending;
  }
  if (step == kSwappingDatabase) {
    auto swapped = r.database_swapped();
    if (!swapped) return RecoveryResult::Pending;
    if (!*swapped) return r.undo() ? RecoveryResult::Undone : RecoveryResult::Pending;
    r.record(kSwappingObjects);
  }
  if (plan->step == kSwappingObjects) {
    switch (r.swap_objects()) {
      case Restorer::ObjectSwap::Done:
        break;
      case Restorer::ObjectSwap::Undone:
        return RecoveryResult::Undone;
      case Restorer::ObjectSwap::Stuck:
        return RecoveryResult::Pending;
    }
  }
  if (plan->step == kUndoing) {
    return r.reverse_database_swap() ? RecoveryResult::Undone : RecoveryResult::Pending;
  }
  if (plan->step == kFinishing) {
    if (ctx.deps.restart_web_server) ctx.deps.restart_web_server();
    return r.finish() ? RecoveryResult::Finished : RecoveryResult::Pending;
  }
  ctx.log("restore journal names an unknown step: " + plan->step);
  return RecoveryResult::Nothing;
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
    BackupOutcome safety = make_backup(ctx, default_backup_dir(deps), BackupKind::PreRestoreSafety);
    if (!safety.error.empty()) {
      return {500,
              {{"error", "No se pudo guardar la copia de los datos actuales: " + safety.error},
               {"code", "BACKUP_SAFETY_FAILED"}}};
    }
    safety_path = safety.path.string();
  }

  const std::string stamp = lower_stamp(std::chrono::system_clock::now()) + random_suffix();
  RestorePlan plan;
  plan.database = deps.pg_database;
  plan.incoming_db = plan.database + "_restore_" + stamp;
  plan.outgoing_db = plan.database + "_old_" + stamp;
  plan.restorer_role = plan.database + "_restorer_" + stamp;
  plan.work = deps.data_home / (".restore-" + stamp);
  plan.objects = deps.minio_data_dir;
  if (!plan.objects.empty()) {
    plan.incoming_objects = plan.objects;
    plan.incoming_objects += ".restore-" + stamp;
    plan.outgoing_objects = plan.objects;
    plan.outgoing_objects += ".old-" + stamp;
  }
  Restorer r(ctx, plan);
  auto fail = [&](int status, const std::string& message) {
    if (!r.undo()) log("restore: undoing is left for the next start");
    return BackupAnswer{status, {{"error", message}}};
  };

  // 1. Unpack into folders of our own, checking every member against its checksum.
  ctx.progress("Verificando el respaldo…", 0);
  if (!r.record(kUnpacking)) return fail(500, "No se pudo preparar la restauración en el disco.");
  std::error_code ec;
  fs::create_directories(plan.work, ec);
  if (ec) return fail(500, "No se pudo preparar la restauración en el disco.");
  const fs::path dump_file = plan.work / kDumpName;
  fs::path objects_target = plan.objects.empty() ? plan.work / "objects" : plan.incoming_objects;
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
  if (pg.run_as && (::chown(plan.work.c_str(), pg.run_as->uid, pg.run_as->gid) != 0 ||
                    ::chown(dump_file.c_str(), pg.run_as->uid, pg.run_as->gid) != 0)) {
    return fail(500, "No se pudo preparar la restauración en el disco.");
  }

  // 2. Load the dump into a new database shaped like the current one.
  ctx.progress("Restaurando la base de datos…", std::nullopt);
  bool lookup_failed = false;
  std::optional<DatabaseShape> shape = database_shape(pg, plan.database, lookup_failed);
  if (lookup_failed) return fail(500, "No se pudo consultar la base de datos actual.");
  plan.replaces_database = shape.has_value();
  // The role is named in the journal before it exists, so a restart can drop it with the copy.
  if (!r.record(kLoading)) return fail(500, "No se pudo preparar la restauración en el disco.");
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
    return fail(500, "No se pudo preparar la base de datos para la restauración.");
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
    return fail(500, "No se pudo preparar la base de datos para la restauración.");
  }
  PgConnection as_restorer = pg;
  as_restorer.user = plan.restorer_role;
  as_restorer.password = restorer_password;
  ProgramResult restored = restore_database(as_restorer, plan.incoming_db, dump_file);
  // What the restorer made passes to the web application's login, which has no superuser rights,
  // once the copy is known to hold nothing the application never makes; the restorer goes.
  const std::string owner = deps.pg_owner;
  ProgramResult handed_over;
  if (restored.exit_code == 0) {
    bool unchecked = false;
    auto refusal = staged_database_refusal(pg, plan.incoming_db, plan.restorer_role, unchecked);
    if (refusal) {
      log("restore: refused: " + *refusal);
      return fail(400, *refusal);
    }
    if (unchecked || role_reaches_beyond_its_database(pg, owner)) {
      log("restore: the restored copy could not be checked, or the application's login " + owner +
          " has superuser rights");
      return fail(500,
                  "No se pudo revisar la base de datos restaurada. Los datos actuales no se "
                  "modificaron.");
    }
    handed_over =
        run_sql(pg, plan.incoming_db,
                std::vector<std::string>{"REASSIGN OWNED BY " + quote_ident(plan.restorer_role) +
                                             " TO " + quote_ident(owner),
                                         "DROP OWNED BY " + quote_ident(plan.restorer_role)});
  }
  if (restored.exit_code != 0 || handed_over.exit_code != 0) {
    log("restore: pg_restore failed: " + restored.errors + handed_over.errors);
    return fail(500,
                "No se pudo restaurar la base de datos: el respaldo no se cargó por completo. "
                "Los datos actuales no se modificaron.");
  }
  r.reached("dump-loaded");
  // Should it stay, the end of the restore drops it again.
  r.drop_role(plan.restorer_role);
  fs::remove(dump_file, ec);

  // 3. Swap the databases in one transaction, once nobody can connect to the current one; the
  // web server is restarted afterwards.
  ctx.progress("Reemplazando los datos…", std::nullopt);
  const std::string not_replaced =
      "No se pudo reemplazar la base de datos. Los datos actuales no se modificaron.";
  if (!r.record(kSwappingDatabase)) return fail(500, not_replaced);
  if (plan.replaces_database) {
    ProgramResult locked =
        r.swap_sql({"ALTER DATABASE " + quote_ident(plan.database) + " ALLOW_CONNECTIONS false"});
    if (locked.exit_code != 0) {
      log("restore: could not close the database to new connections: " + locked.errors);
      return fail(500, not_replaced);
    }
    r.reached("database-locked");
  }
  if (!r.rename_databases(r.swap_in_statement(), plan.database)) {
    // A rename whose answer was lost may still have committed: ask PostgreSQL.
    auto swapped = r.database_swapped();
    if (!swapped || !*swapped) return fail(500, not_replaced);
  }
  r.reached("database-swapped");

  // 4. The restored database is live: from here on the restore is finished, never undone,
  // unless the restored objects cannot be moved in.
  r.record(kSwappingObjects);
  switch (r.swap_objects()) {
    case Restorer::ObjectSwap::Done:
      break;
    case Restorer::ObjectSwap::Undone:
      return {500,
              {{"error",
                "No se pudieron reemplazar los archivos del almacén. Los datos actuales no se "
                "modificaron."}}};
    case Restorer::ObjectSwap::Stuck:
      // Nothing is lost (the replaced database is still there under its temporary name), and
      // the next start finishes putting it back.
      return {500,
              {{"error",
                "No se pudieron reemplazar los archivos del almacén después de restaurar la "
                "base de datos. Reinicia Velmo Hub para devolver los datos anteriores."}}};
  }

  // 5. The restored data is in place: the replaced data goes, and the web server starts afresh.
  if (!r.finish()) log("restore: tidying up is left for the next start");
  ctx.progress("Reiniciando el servidor web…", std::nullopt);
  if (deps.restart_web_server) deps.restart_web_server();
  log("restore finished from " + archive.string());
  return {200, {{"status", "OK"}, {"safetyBackupPath", safety_path}}};
}
