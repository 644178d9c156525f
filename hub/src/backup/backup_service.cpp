#include "backup/backup_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <random>
#include <sstream>
#include <vector>

#include "backup/time_text.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kFilePrefix = "velmo-backup-";
constexpr const char* kFileSuffix = ".zip";
constexpr const char* kBusy =
    "Ya hay un respaldo o una restauración en curso. Espera a que termine.";
constexpr const char* kDiskFull = "No queda espacio libre en el disco de destino.";

bool is_backup_file_name(const std::string& name) {
  std::string prefix = kFilePrefix, suffix = kFileSuffix;
  return name.size() > prefix.size() + suffix.size() &&
         name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_leftover_partial(const std::string& name) {
  return name.compare(0, std::string(kFilePrefix).size(), kFilePrefix) == 0 &&
         name.find(".partial") != std::string::npos;
}

std::string random_suffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::to_string(gen() % 1000000000ULL);
}

// Whether files can really be created in `dir`. Permission bits alone do not tell (an
// administrator ignores them, a read-only drive does not show them), so try.
bool can_write_into(const fs::path& dir) {
  fs::path probe = dir / (".velmo-write-test-" + random_suffix());
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  std::error_code ec;
  fs::remove(probe, ec);
  return true;
}

// Makes what was written reach the disk before the file takes its final name: after a power cut
// a file with a backup's name is a whole backup.
void flush_to_disk(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool looks_like_disk_full(const fs::path& dir, int sys_errno, const std::string& tool_errors) {
  if (sys_errno == ENOSPC || tool_errors.find("No space left on device") != std::string::npos) {
    return true;
  }
  std::error_code ec;
  auto space = fs::space(dir, ec);
  return !ec && space.available < (1u << 20);
}

std::string mtime_iso(const fs::path& file) {
  std::error_code ec;
  auto t = fs::last_write_time(file, ec);
  if (ec) return {};
  auto sys = std::chrono::file_clock::to_sys(t);
  return iso_utc(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
}

std::optional<std::string> folder_problem(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || !dir.is_absolute()) return "Indica la ruta completa de una carpeta.";
  if (!fs::exists(dir, ec)) return "La carpeta no existe: " + dir.string();
  if (!fs::is_directory(dir, ec)) return "La ruta no es una carpeta: " + dir.string();
  if (!can_write_into(dir)) return "No se puede escribir en la carpeta: " + dir.string();
  return std::nullopt;
}

std::string lower_stamp(SystemTime t) {
  std::string s = file_stamp_utc(t);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

BackupService::BackupService(BackupDeps deps) : deps_(std::move(deps)) {
  pg_ = PgConnection{deps_.pg_bin_dir, deps_.pg_port, deps_.pg_superuser, deps_.pg_password};
  settings_file_ = deps_.data_home / "backup-settings.json";
  settings_ = load_backup_settings(settings_file_, default_dest_dir());
  // A backup cut short by a crash or a power cut leaves its partial files behind; no backup runs
  // yet, so they can go.
  std::error_code ec;
  for (const fs::path& dir : {settings_.dest_dir, default_dest_dir()}) {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (is_leftover_partial(it->path().filename().string())) {
        std::error_code rm;
        fs::remove(it->path(), rm);
      }
    }
  }
  recover_interrupted_restore();
}

// A restore cut short leaves its folders beside the object store's: unpacked objects (never in
// use), and the replaced folder. When the crash came between the two renames of the swap the
// object store has no folder at all, and the replaced one is put back; otherwise the replaced
// folder is no longer needed. The database swap is a single transaction and needs no repair.
void BackupService::recover_interrupted_restore() {
  std::error_code ec;
  for (fs::directory_iterator it(deps_.data_home, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(".restore-", 0) == 0) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
  const fs::path objects = deps_.minio_data_dir;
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

BackupService::~BackupService() {
  stop();
}

fs::path BackupService::default_dest_dir() const {
  return deps_.data_home / "backups";
}

void BackupService::log(const std::string& line) const {
  if (deps_.log) deps_.log("backup: " + line);
}

void BackupService::set_progress(const std::string& phase, std::optional<int> percent) {
  bool new_phase;
  {
    std::lock_guard lock(state_mutex_);
    new_phase = !progress_ || progress_->first != phase;
    progress_ = std::make_pair(phase, percent);
  }
  if (new_phase) log(phase);
}

void BackupService::clear_progress() {
  std::lock_guard lock(state_mutex_);
  progress_.reset();
}

json BackupService::status() {
  std::lock_guard lock(state_mutex_);
  json out = {{"destDir", settings_.dest_dir.string()},
              {"defaultDestDir", default_dest_dir().string()},
              {"nextScheduledRun", next_run_ ? json(iso_utc(*next_run_)) : json(nullptr)},
              {"lastRun", nullptr},
              {"progress", nullptr},
              {"retention", settings_.retention},
              {"dailyAt", format_daily_time(settings_.daily_at)}};
  if (settings_.last_run) {
    const LastRun& r = *settings_.last_run;
    out["lastRun"] = {
        {"status", r.status},
        {"errorMessage", r.error_message.empty() ? json(nullptr) : json(r.error_message)},
        {"finishedAt", r.finished_at}};
  }
  if (progress_) {
    out["progress"] = {{"phase", progress_->first},
                       {"percent", progress_->second ? json(*progress_->second) : json(nullptr)}};
  }
  return out;
}

// ---- Making a backup -------------------------------------------------------------------------

BackupService::BackupOutcome BackupService::make_backup(const fs::path& dir, BackupKind kind) {
  std::error_code ec;
  // The default folder is the hub's own: it is made when first needed.
  if (dir == default_dest_dir() && !fs::exists(dir, ec)) fs::create_directories(dir, ec);
  if (auto problem = folder_problem(dir)) return {*problem, {}};
  if (!deps_.postgres_running || !deps_.postgres_running()) {
    return {"PostgreSQL no está en marcha. Inicia los servicios para respaldar.", {}};
  }

  SystemTime now = std::chrono::system_clock::now();
  fs::path final_path = dir / (kFilePrefix + file_stamp_utc(now) + kFileSuffix);
  for (int n = 2; fs::exists(final_path, ec); ++n) {
    final_path = dir / (kFilePrefix + file_stamp_utc(now) + "-" + std::to_string(n) + kFileSuffix);
  }
  fs::path partial = final_path;
  partial += ".partial";
  fs::path dump_file = final_path;
  dump_file += ".dump.partial";
  auto discard = [&] {
    std::error_code rm;
    fs::remove(dump_file, rm);
    fs::remove(partial, rm);
  };

  set_progress("Respaldando la base de datos…", std::nullopt);
  ProgramResult dumped = dump_database(pg_, deps_.pg_database, dump_file);
  if (!dumped.started || dumped.exit_code != 0) {
    log("pg_dump failed: " + dumped.errors);
    bool full = looks_like_disk_full(dir, 0, dumped.errors);
    discard();
    return {full ? kDiskFull : "No se pudo respaldar la base de datos.", {}};
  }

  BackupManifest manifest;
  manifest.created_at = iso_utc(now);
  manifest.app_version = deps_.app_version;
  manifest.kind = kind;
  set_progress("Guardando el archivo de respaldo…", 0);
  auto written =
      write_backup_archive(partial, manifest, dump_file, deps_.minio_data_dir, [this](double f) {
        set_progress("Guardando el archivo de respaldo…", static_cast<int>(std::floor(f * 100)));
      });
  if (written) {
    log("archive failed: " + written->detail);
    bool full = looks_like_disk_full(dir, written->system_errno, written->detail);
    discard();
    return {full ? kDiskFull : written->message, {}};
  }
  fs::remove(dump_file, ec);
  flush_to_disk(partial);
  fs::rename(partial, final_path, ec);
  if (ec) {
    discard();
    return {"No se pudo guardar el archivo de respaldo.", {}};
  }
  flush_to_disk(dir);
  log("backup written: " + final_path.string());
  return {{}, final_path};
}

json BackupService::record_run(const BackupOutcome& outcome, bool automatic) {
  LastRun run;
  run.status = outcome.error.empty() ? "OK" : "ERROR";
  run.error_message = outcome.error;
  run.finished_at = iso_utc(std::chrono::system_clock::now());
  run.automatic = automatic;
  {
    std::lock_guard lock(state_mutex_);
    settings_.last_run = run;
    if (automatic) {
      settings_.last_automatic_at = run.finished_at;
      // In the same step as the run's record, so no status shows the new run beside the old
      // due time.
      next_run_ = next_daily_run(std::chrono::system_clock::now(), settings_.daily_at);
    }
    if (!save_backup_settings(settings_file_, settings_)) log("could not save the backup settings");
  }
  json out = {{"status", run.status},
              {"errorMessage", outcome.error.empty() ? json(nullptr) : json(outcome.error)}};
  if (!outcome.path.empty()) out["path"] = outcome.path.string();
  return out;
}

json BackupService::back_up_now(const std::string& dest_dir) {
  std::unique_lock op(operation_mutex_, std::try_to_lock);
  if (!op.owns_lock()) return {{"status", "ERROR"}, {"errorMessage", kBusy}};
  BackupOutcome outcome = make_backup(fs::path(dest_dir), BackupKind::Manual);
  clear_progress();
  return record_run(outcome, false);
}

json BackupService::run_automatic_backup() {
  std::unique_lock op(operation_mutex_);
  fs::path dir;
  int keep;
  {
    std::lock_guard lock(state_mutex_);
    dir = settings_.dest_dir;
    keep = settings_.retention;
  }
  BackupOutcome outcome = make_backup(dir, BackupKind::Automatic);
  if (outcome.error.empty()) apply_retention(dir, keep);
  clear_progress();
  return record_run(outcome, true);
}

// Keeps the newest `keep` automatic backups of `dir`. Manual backups, safety copies and files that
// cannot be read as backups are never deleted.
void BackupService::apply_retention(const fs::path& dir, int keep) {
  std::vector<std::pair<SystemTime, fs::path>> automatic;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_backup_file_name(it->path().filename().string())) continue;
    ArchiveSummary s = read_backup_manifest(it->path());
    if (s.manifest && s.manifest->kind == BackupKind::Automatic) {
      automatic.emplace_back(parse_iso_utc(s.manifest->created_at).value_or(SystemTime{}),
                             it->path());
    }
  }
  std::sort(automatic.begin(), automatic.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  for (std::size_t i = static_cast<std::size_t>(std::max(keep, 1)); i < automatic.size(); ++i) {
    std::error_code rm;
    fs::remove(automatic[i].second, rm);
    log("old automatic backup removed: " + automatic[i].second.string());
  }
}

// ---- Listing and inspecting ------------------------------------------------------------------

// Checking a backup reads it whole, so the answer is kept until the file changes.
ArchiveSummary BackupService::checked_summary(const fs::path& file) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(file, ec);
  auto mtime = fs::last_write_time(file, ec);
  {
    std::lock_guard lock(cache_mutex_);
    auto it = summary_cache_.find(file.string());
    if (it != summary_cache_.end() && it->second.size == size && it->second.mtime == mtime) {
      return it->second.summary;
    }
  }
  ArchiveSummary summary = verify_backup_archive(file);
  std::lock_guard lock(cache_mutex_);
  summary_cache_[file.string()] = CachedSummary{size, mtime, summary};
  return summary;
}

json BackupService::list() {
  std::vector<fs::path> folders;
  {
    std::lock_guard lock(state_mutex_);
    folders.push_back(settings_.dest_dir);
  }
  std::error_code ec;
  fs::path def = default_dest_dir();
  if (fs::weakly_canonical(def, ec) != fs::weakly_canonical(folders[0], ec)) folders.push_back(def);

  std::vector<json> entries;
  for (const fs::path& dir : folders) {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& file = it->path();
      std::error_code fe;
      if (!is_backup_file_name(file.filename().string()) || !fs::is_regular_file(file, fe))
        continue;
      ArchiveSummary s = checked_summary(file);
      json e = {{"id", file.string()},
                {"path", file.string()},
                {"createdAt", mtime_iso(file)},
                {"sizeBytes", fs::file_size(file, fe)},
                {"appVersion", nullptr},
                {"preRestoreSafety", false},
                {"status", "OK"}};
      if (s.manifest) {
        e["createdAt"] = s.manifest->created_at;
        if (!s.manifest->app_version.empty()) e["appVersion"] = s.manifest->app_version;
        e["preRestoreSafety"] = s.manifest->kind == BackupKind::PreRestoreSafety;
        e["kind"] = kind_name(s.manifest->kind);
      } else {
        e["status"] = "ERROR";
        e["errorMessage"] = s.error ? s.error->message : "";
      }
      entries.push_back(std::move(e));
    }
  }
  auto when = [](const json& e) {
    return parse_iso_utc(e["createdAt"].get<std::string>()).value_or(SystemTime{});
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const json& a, const json& b) { return when(a) > when(b); });
  return json(entries);
}

BackupAnswer BackupService::inspect(const std::string& path) {
  if (path.empty()) return {400, {{"error", "Indica el archivo de respaldo."}}};
  ArchiveSummary s = checked_summary(fs::path(path));
  if (!s.manifest) return {400, {{"error", s.error ? s.error->message : "Respaldo no válido."}}};
  return {200,
          {{"createdAt", s.manifest->created_at},
           {"appVersion",
            s.manifest->app_version.empty() ? json(nullptr) : json(s.manifest->app_version)},
           {"preRestoreSafety", s.manifest->kind == BackupKind::PreRestoreSafety}}};
}

// ---- Configuration ---------------------------------------------------------------------------

BackupAnswer BackupService::configure(const json& request) {
  if (!request.is_object() || !request.contains("destDir") || !request["destDir"].is_string()) {
    return {400, {{"error", "Indica una carpeta para los respaldos automáticos."}}};
  }
  fs::path dir = request["destDir"].get<std::string>();
  if (auto problem = folder_problem(dir)) return {400, {{"error", *problem}}};
  std::optional<int> retention;
  if (request.contains("retention") && !request["retention"].is_null()) {
    const json& r = request["retention"];
    if (!r.is_number_integer() || r.get<long long>() < 1 || r.get<long long>() > 10000) {
      return {400,
              {{"error",
                "La cantidad de respaldos automáticos a conservar debe ser un número entero "
                "mayor que cero."}}};
    }
    retention = r.get<int>();
  }
  std::optional<DailyTime> daily_at;
  if (request.contains("dailyAt") && !request["dailyAt"].is_null()) {
    if (request["dailyAt"].is_string()) daily_at = parse_daily_time(request["dailyAt"]);
    if (!daily_at) {
      return {400, {{"error", "La hora del respaldo automático debe tener la forma HH:MM."}}};
    }
  }
  {
    std::lock_guard lock(state_mutex_);
    BackupSettings next = settings_;
    next.dest_dir = dir;
    if (retention) next.retention = *retention;
    if (daily_at) next.daily_at = *daily_at;
    if (!save_backup_settings(settings_file_, next)) {
      return {500, {{"error", "No se pudo guardar la configuración de los respaldos."}}};
    }
    bool time_changed = daily_at && (daily_at->hour != settings_.daily_at.hour ||
                                     daily_at->minute != settings_.daily_at.minute);
    settings_ = next;
    if (time_changed && next_run_) {
      next_run_ = next_daily_run(std::chrono::system_clock::now(), settings_.daily_at);
    }
  }
  schedule_wake_.notify_all();
  return {200, status()};
}

// ---- Restoring -------------------------------------------------------------------------------

BackupAnswer BackupService::restore(const std::string& path, bool skip_safety_snapshot) {
  if (path.empty()) return {400, {{"error", "Indica el archivo de respaldo."}}};
  std::unique_lock op(operation_mutex_, std::try_to_lock);
  if (!op.owns_lock()) return {409, {{"error", kBusy}}};
  BackupAnswer answer = restore_locked(fs::path(path), skip_safety_snapshot);
  clear_progress();
  return answer;
}

BackupAnswer BackupService::restore_locked(const fs::path& archive, bool skip_safety_snapshot) {
  // Refuse what is plainly not a backup before touching anything, the safety copy included.
  ArchiveSummary summary = read_backup_manifest(archive);
  if (!summary.manifest) return {400, {{"error", summary.error->message}}};
  if (!deps_.postgres_running || !deps_.postgres_running()) {
    return {409, {{"error", "PostgreSQL no está en marcha. Inicia los servicios para restaurar."}}};
  }

  json safety_path = nullptr;
  if (!skip_safety_snapshot) {
    set_progress("Guardando una copia de los datos actuales…", std::nullopt);
    BackupOutcome safety = make_backup(default_dest_dir(), BackupKind::PreRestoreSafety);
    if (!safety.error.empty()) {
      return {500,
              {{"error", "No se pudo guardar la copia de los datos actuales: " + safety.error},
               {"code", "BACKUP_SAFETY_FAILED"}}};
    }
    safety_path = safety.path.string();
  }

  const std::string stamp = lower_stamp(std::chrono::system_clock::now()) + random_suffix();
  const std::string db = deps_.pg_database;
  const std::string incoming_db = db + "_restore_" + stamp;
  const std::string outgoing_db = db + "_old_" + stamp;
  const fs::path work = deps_.data_home / (".restore-" + stamp);
  const fs::path objects = deps_.minio_data_dir;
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
        run_sql(pg_, "postgres", "DROP DATABASE IF EXISTS " + quote_ident(name) + " WITH (FORCE)");
    if (r.exit_code != 0) log("could not drop database " + name + ": " + r.errors);
  };
  auto fail = [&](int status, const std::string& message) {
    cleanup();
    return BackupAnswer{status, {{"error", message}}};
  };

  // 1. Unpack into folders of our own, checking every member against its checksum.
  set_progress("Verificando el respaldo…", 0);
  fs::create_directories(work, ec);
  if (ec) return fail(500, "No se pudo preparar la restauración en el disco.");
  const fs::path dump_file = work / kDumpName;
  fs::path objects_target = has_objects ? incoming_objects : work / "objects";
  auto extracted = extract_backup_archive(archive, dump_file, objects_target, [this](double f) {
    set_progress("Verificando el respaldo…", static_cast<int>(std::floor(f * 100)));
  });
  if (extracted) {
    log("restore: unpacking failed: " + extracted->detail);
    bool full = looks_like_disk_full(deps_.data_home, extracted->system_errno, extracted->detail);
    if (full) return fail(500, kDiskFull);
    return fail(extracted->system_errno != 0 ? 500 : 400, extracted->message);
  }

  // 2. Load the dump into a new database shaped like the current one. A copy left half loaded by
  // an earlier restore that was cut short goes first.
  set_progress("Restaurando la base de datos…", std::nullopt);
  ProgramResult leftovers =
      run_sql(pg_, "postgres",
              "SELECT datname FROM pg_catalog.pg_database WHERE left(datname, " +
                  std::to_string(db.size() + 9) + ") = " + quote_literal(db + "_restore_"));
  std::stringstream leftover_names(leftovers.output);
  for (std::string name; std::getline(leftover_names, name);) {
    if (!name.empty()) drop(name);
  }
  bool lookup_failed = false;
  std::optional<DatabaseShape> shape = database_shape(pg_, db, lookup_failed);
  if (lookup_failed) return fail(500, "No se pudo consultar la base de datos actual.");
  std::string create = "CREATE DATABASE " + quote_ident(incoming_db) + " TEMPLATE template0";
  if (shape) {
    create += " OWNER " + quote_ident(shape->owner) + " ENCODING " +
              quote_literal(shape->encoding) + " LC_COLLATE " + quote_literal(shape->collate) +
              " LC_CTYPE " + quote_literal(shape->ctype);
  }
  ProgramResult created = run_sql(pg_, "postgres", create);
  if (created.exit_code != 0) {
    log("restore: create database failed: " + created.errors);
    return fail(500, "No se pudo preparar la base de datos para la restauración.");
  }
  ProgramResult restored = restore_database(pg_, incoming_db, dump_file);
  if (restored.exit_code != 0) {
    log("restore: pg_restore failed: " + restored.errors);
    drop(incoming_db);
    return fail(500,
                "No se pudo restaurar la base de datos: el respaldo no se cargó por completo. "
                "Los datos actuales no se modificaron.");
  }
  fs::remove(dump_file, ec);

  // 3. Swap the databases in one transaction, once nobody is connected to the current one.
  set_progress("Reemplazando los datos…", std::nullopt);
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
      ProgramResult r = run_sql(pg_, "postgres", steps);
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
    if (shape) run_sql(pg_, "postgres", "ALTER DATABASE " + q_db + " ALLOW_CONNECTIONS true");
    drop(incoming_db);
    return fail(500,
                "No se pudo reemplazar la base de datos. Los datos actuales no se modificaron.");
  }

  // 4. Swap the object store's folder the same way; on failure put the database back too.
  if (has_objects) {
    if (deps_.stop_object_store) deps_.stop_object_store();
    struct StartAgain {
      const BackupDeps& deps;
      ~StartAgain() {
        if (deps.start_object_store) deps.start_object_store();
      }
    } start_again{deps_};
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
  {
    std::lock_guard lock(cache_mutex_);
    summary_cache_.clear();
  }
  set_progress("Reiniciando el servidor web…", std::nullopt);
  if (deps_.restart_web_server) deps_.restart_web_server();
  log("restore finished from " + archive.string());
  return {200, {{"status", "OK"}, {"safetyBackupPath", safety_path}}};
}

// ---- The daily schedule ----------------------------------------------------------------------

void BackupService::start_schedule() {
  std::lock_guard lock(state_mutex_);
  if (schedule_thread_.joinable()) return;
  SystemTime now = std::chrono::system_clock::now();
  // A daily run missed while the machine was off is made up as soon as PostgreSQL runs. Until
  // the first automatic backup, the schedule's own first start stands in for the last one, so a
  // machine that is never on at the set time still gets its backups.
  if (settings_.schedule_since.empty()) {
    settings_.schedule_since = iso_utc(now);
    if (!save_backup_settings(settings_file_, settings_)) log("could not save the backup settings");
  }
  SystemTime last_due = last_daily_run(now, settings_.daily_at);
  auto last_auto = parse_iso_utc(settings_.last_automatic_at.empty() ? settings_.schedule_since
                                                                     : settings_.last_automatic_at);
  next_run_ =
      last_auto && *last_auto < last_due ? last_due : next_daily_run(now, settings_.daily_at);
  stopping_ = false;
  schedule_thread_ = std::thread([this] { schedule_loop(); });
}

void BackupService::schedule_loop() {
  std::unique_lock lock(state_mutex_);
  while (!stopping_) {
    SystemTime now = std::chrono::system_clock::now();
    if (next_run_ && now >= *next_run_) {
      // Only while PostgreSQL runs; until then the run stays due.
      bool running = deps_.postgres_running && deps_.postgres_running();
      if (running) {
        lock.unlock();
        json result = run_automatic_backup();
        lock.lock();
        log("automatic backup: " + result.value("status", std::string()));
        next_run_ = next_daily_run(std::chrono::system_clock::now(), settings_.daily_at);
        continue;
      }
      schedule_wake_.wait_for(lock, 30s);
      continue;
    }
    // Wake at least once a minute, so a changed clock or time zone is noticed.
    SystemTime wake = next_run_ ? std::min(*next_run_, now + 60s) : now + 60s;
    schedule_wake_.wait_until(lock, wake);
  }
}

void BackupService::stop() {
  {
    std::lock_guard lock(state_mutex_);
    stopping_ = true;
  }
  schedule_wake_.notify_all();
  if (schedule_thread_.joinable()) schedule_thread_.join();
  // Wait for a backup or restore started from the control interface.
  std::lock_guard op(operation_mutex_);
}
