#include "backup/restore.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>

#include "backup/archive_reader.h"
#include "backup/backup_run.h"
#include "backup/disk.h"
#include "backup/phase_clock.h"
#include "backup/restore_journal.h"
#include "backup/restore_swap.h"
#include "backup/staging_database.h"
#include "backup/time_text.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string lower_stamp(SystemTime t) {
  std::string s = file_stamp_utc(t);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

BackupAnswer restore_backup(const BackupContext& ctx, const fs::path& archive,
                            bool skip_safety_snapshot, std::function<void()>* tidy_up) {
  const BackupDeps& deps = ctx.deps;
  const PgConnection& pg = ctx.pg;
  const auto& log = ctx.log;
  PhaseClock phases;
  // Refuse what is plainly not a backup before touching anything, the safety copy included.
  ArchiveSummary summary = read_backup_manifest(archive);
  phases.mark("manifest");
  if (!summary.manifest) return {400, {{"error", summary.error->message}}};
  if (!deps.postgres_running || !deps.postgres_running()) {
    return {409, {{"error", "PostgreSQL no está en marcha. Inicia los servicios para restaurar."}}};
  }
  // Before the safety copy: a restore that cannot fit must not start anything.
  if (auto no_room = staging_space_problem(ctx)) return {500, {{"error", *no_room}}};
  phases.mark("space check");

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
  plan.work = normal_path(deps.data_home) / (".restore-" + stamp);
  plan.objects = normal_path(deps.minio_data_dir);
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

  ctx.progress("Verificando el respaldo…", 0);
  if (!r.record(kUnpacking)) return fail(500, "No se pudo preparar la restauración en el disco.");
  std::error_code ec;
  fs::create_directories(plan.work, ec);
  if (ec) return fail(500, "No se pudo preparar la restauración en el disco.");
  const fs::path dump_file = plan.work / kDumpName;
  fs::path objects_target = plan.objects.empty() ? plan.work / "objects" : plan.incoming_objects;

  // 1. Unpack into folders of our own, checking every member against its checksum, and load the
  // dump into a new database shaped like the current one. The dump comes out first; the new
  // database is made meanwhile and loaded while the objects are still being unpacked: on a large
  // installation the two take about as long as each other. Nothing live is touched before both
  // are done and checked.
  bool lookup_failed = false;
  std::optional<DatabaseShape> shape = database_shape(pg, plan.database, lookup_failed);
  if (lookup_failed) return fail(500, "No se pudo consultar la base de datos actual.");
  plan.replaces_database = shape.has_value();
  // pg_restore runs under the database's account when the hub runs as root; the dump, private to
  // the hub like everything it unpacks, is handed to that account.
  if (pg.run_as && ::chown(plan.work.c_str(), pg.run_as->uid, pg.run_as->gid) != 0) {
    return fail(500, "No se pudo preparar la restauración en el disco.");
  }
  // The role is named in the journal before it exists, so a restart can drop it with the copy.
  if (!r.record(kLoading)) return fail(500, "No se pudo preparar la restauración en el disco.");

  std::promise<bool> dump_out_promise;  // true once the dump is out, false when it never will be
  std::shared_future<bool> dump_out = dump_out_promise.get_future().share();
  bool dump_not_handed = false;
  // The object store is stopped for its folder's swap as soon as the dump is loaded and the
  // objects are out, while the copy is checked and the databases are swapped; should the restore
  // stop before its folder's swap, it starts again.
  struct ObjectStoreStop {
    const BackupDeps& deps;
    std::future<void> stopping;
    bool swapping = false;
    ~ObjectStoreStop() {
      if (!stopping.valid()) return;
      stopping.get();
      if (!swapping && deps.start_object_store) deps.start_object_store();
    }
  } object_store{deps, {}};
  // The phase shown moves on to the replacement once, whichever thread gets there.
  std::mutex phase_mutex;
  bool unpacked = false;
  bool replacing = false;
  auto stop_object_store = [&object_store, &deps, &plan, &ctx, &phase_mutex, &unpacked,
                            &replacing] {
    {
      std::lock_guard lock(phase_mutex);
      if (!unpacked) return;  // the objects are still coming out: the store keeps running
      replacing = true;
      ctx.progress("Reemplazando los datos…", std::nullopt);
    }
    if (plan.objects.empty() || !deps.stop_object_store) return;
    object_store.stopping = std::async(std::launch::async, [&deps] { deps.stop_object_store(); });
  };
  std::future<std::optional<StagingFailure>> loading =
      std::async(std::launch::async, [&ctx, plan, shape, dump_file, dump_out, &stop_object_store] {
        return load_staging_database(
            ctx, plan, shape, dump_file, [dump_out] { return dump_out.get(); }, stop_object_store);
      });
  // The unpacking runs on a thread of its own at a lower priority, so that the load, which takes
  // longest, has the processor first.
  std::future<std::optional<ArchiveError>> unpacking =
      std::async(std::launch::async, [&]() -> std::optional<ArchiveError> {
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
        struct Told {
          std::promise<bool>& promise;
          bool told = false;
          void operator()(bool out) {
            if (!told) promise.set_value(out);
            told = true;
          }
          ~Told() { (*this)(false); }
        } tell{dump_out_promise};
        return extract_backup_archive(
            archive, dump_file, objects_target,
            [&ctx](double f) {
              ctx.progress("Verificando el respaldo…", static_cast<int>(std::floor(f * 100)));
            },
            [&] {
              if (pg.run_as && ::chown(dump_file.c_str(), pg.run_as->uid, pg.run_as->gid) != 0) {
                dump_not_handed = true;
                return false;
              }
              tell(true);
              return true;
            },
            &*summary.manifest);
      });
  auto extracted = unpacking.get();
  if (extracted) {
    // A load under way is ended rather than waited for.
    ProgramResult ended = run_sql(
        pg, "postgres",
        "SELECT pg_catalog.pg_terminate_backend(pid) FROM pg_catalog.pg_stat_activity WHERE "
        "datname = " +
            quote_literal(plan.incoming_db));
    if (ended.exit_code != 0) log("restore: could not end the load: " + ended.errors);
    loading.get();
    if (dump_not_handed) return fail(500, "No se pudo preparar la restauración en el disco.");
    log("restore: unpacking failed: " + extracted->detail);
    bool full = looks_like_disk_full(deps.data_home, extracted->system_errno, extracted->detail);
    if (full) return fail(500, kDiskFull);
    return fail(extracted->system_errno != 0 ? 500 : 400, extracted->message);
  }
  phases.mark("unpacking");

  // 2. The load's end.
  {
    std::lock_guard lock(phase_mutex);
    unpacked = true;
    if (!replacing) ctx.progress("Restaurando la base de datos…", std::nullopt);
  }
  if (auto failed = loading.get()) return fail(failed->status, failed->message);
  r.reached("dump-loaded");
  phases.mark("loading");
  // The role that loaded the dump owns nothing any more; it goes with the replaced data.
  fs::remove(dump_file, ec);

  // 3. Swap the databases in one transaction, once nobody can connect to the current one; the
  // web server is restarted afterwards.
  ctx.progress("Reemplazando los datos…", std::nullopt);
  if (!object_store.stopping.valid()) stop_object_store();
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
  phases.mark("database swap");

  // 4. The restored database is live: from here on the restore is finished, never undone,
  // unless the restored objects cannot be moved in.
  const bool stopped = object_store.stopping.valid();
  if (stopped) object_store.stopping.get();
  object_store.swapping = true;
  r.record(kSwappingObjects);
  switch (r.swap_objects(stopped)) {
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

  phases.mark("objects swap");
  // 5. The restored data is in place: the web server starts afresh on it, and the replaced data
  // goes. The journal names the replaced data until it is gone, so a kill meanwhile leaves its
  // removal to the next start.
  if (!r.allow_connections()) log("restore: connections are left for the next start to allow");
  ctx.progress("Reiniciando el servidor web…", std::nullopt);
  if (deps.restart_web_server) deps.restart_web_server();
  phases.mark("web server");
  log("restore finished from " + archive.string() + " (" + phases.text() + ")");
  auto finish = [&ctx, plan]() mutable {
    PhaseClock took;
    Restorer later(ctx, plan);
    if (!later.finish()) ctx.log("restore: tidying up is left for the next start");
    took.mark("removing the replaced data");
    ctx.log("restore: " + took.text());
  };
  if (tidy_up) {
    *tidy_up = std::move(finish);
  } else {
    finish();
  }
  return {200, {{"status", "OK"}, {"safetyBackupPath", safety_path}}};
}
