#include "backup/backup_service.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "atomic_file.h"
#include "backup/archive_reader.h"
#include "backup/backup_paths.h"
#include "backup/rehearsal.h"
#include "backup/restore.h"
#include "backup/retention.h"
#include "backup/space_warnings.h"
#include "backup/time_text.h"
#include "backup/untrusted_text.h"
#include "hex.h"
#include "secret_file.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kBusy =
    "Ya hay un respaldo o una restauración en curso. Espera a que termine.";
constexpr const char* kRestorePending =
    "Una restauración anterior quedó a medias y se completará cuando PostgreSQL esté en marcha. "
    "Inicia los servicios y vuelve a intentarlo.";
// A failed automatic backup is tried again after this long, in case its cause (an unplugged
// drive, a full disk) has gone meanwhile.
constexpr auto kRetryAfterFailure = std::chrono::hours(1);
constexpr const char* kNothingToRehearse =
    "No hay ningún respaldo automático de este equipo en la carpeta de los respaldos automáticos.";
// A rehearsal that has not finished by then is ended and counts as failed: a restore that takes
// longer than this would not help a restaurant on the day it needs it.
constexpr auto kRehearsalTimeLimit = std::chrono::hours(3);
// The weekly rehearsal: once this long has passed since the last one ran to its end.
constexpr auto kRehearsalEvery = std::chrono::hours(24 * 7);
// The status is asked for every few seconds; the disks are measured again at most this often.
constexpr auto kSpaceCheckEvery = std::chrono::seconds(30);

// The installation's identifier, made once and kept in the data folder: it tells this
// installation's automatic backups from those of another one that share a folder.
std::string installation_id(const fs::path& data_home,
                            const std::function<void(const std::string&)>& log) {
  const fs::path file = data_home / "installation-id";
  std::ifstream in(file);
  std::string id;
  if (in >> id && is_lower_hex(id, 32)) return id;
  in.close();
  unsigned char bytes[16];
  if (sodium_init() < 0) return {};
  randombytes_buf(bytes, sizeof bytes);
  id = to_hex(bytes, sizeof bytes);
  std::string error = write_file_atomically(file, id + "\n");
  if (!error.empty()) {
    log("could not keep the installation identifier: " + error);
    return {};
  }
  return id;
}
// Texts that a backup file supplies (its manifest's dates and version, the names of its members
// or of the objects of its dump quoted in an error) are shown to the person without the controls
// they may carry.
void escape_file_texts(json& record) {
  if (!record.is_object()) return;
  for (const char* key : {"error", "errorMessage", "appVersion", "createdAt", "verifyError"}) {
    auto it = record.find(key);
    if (it != record.end() && it->is_string()) *it = printable(it->get<std::string>(), 2000);
  }
}

BackupAnswer escaped(BackupAnswer answer) {
  escape_file_texts(answer.body);
  return answer;
}

}  // namespace

BackupService::BackupService(BackupDeps deps)
    : deps_(std::move(deps)),
      pg_{deps_.pg_bin_dir, deps_.pg_port, deps_.pg_superuser, deps_.pg_password},
      ctx_{deps_,
           pg_,
           [this](const std::string& phase, std::optional<int> percent) {
             set_progress(phase, percent);
           },
           [this](const std::string& line) { log(line); },
           {},
           {}} {
  if (::geteuid() == 0 && !deps_.pg_account.empty()) {
    pg_.run_as = lookup_account(deps_.pg_account);
    if (!pg_.run_as) log("no account " + deps_.pg_account + " for the database tools");
  }
  ctx_.installation_id = installation_id(deps_.data_home, ctx_.log);
  std::string key_error;
  auto key = load_or_make_secret(deps_.data_home / "backup-signing-key", key_error);
  if (key) {
    ctx_.signing_key = *key;
  } else {
    log("backups will be unsigned: " + key_error);
  }
  settings_file_ = deps_.data_home / "backup-settings.json";
  settings_ = load_backup_settings(settings_file_, default_dest_dir());
  // No backup runs yet, so what an earlier one left half-written can go.
  remove_partial_backups(settings_.dest_dir);
  remove_partial_backups(default_dest_dir());
  remove_backup_work_folders(deps_.data_home);
  // What an atomic write cut short by a kill left beside its file.
  for (const char* name :
       {"restore-journal.json", "backup-settings.json", "installation-id", kRehearsalRecordName}) {
    remove_atomic_leftover(deps_.data_home / name);
  }
  rehearsal_file_ = deps_.data_home / kRehearsalRecordName;
  rehearsals_ = load_rehearsal_record(rehearsal_file_);
  // No rehearsal runs yet, so its scratch copies are leftovers of one cut short.
  remove_rehearsal_folders(deps_.data_home);
  rehearsal_leftovers_pending_ = true;
  // Before the services start: the object store's folder can be put right before MinIO uses it.
  restore_pending_ = true;
  reopen_pending_ = true;
  settle_interrupted_restore();
}

bool BackupService::settle_interrupted_restore() {
  {
    std::lock_guard lock(state_mutex_);
    if (!restore_pending_ && !reopen_pending_ && !rehearsal_leftovers_pending_) return true;
  }
  bool pending = false;
  bool rejected = false;
  {
    std::lock_guard lock(state_mutex_);
    pending = restore_pending_;
  }
  if (pending) {
    RecoveryResult result = recover_interrupted_restore(ctx_);
    pending = result == RecoveryResult::Pending;
    rejected = result == RecoveryResult::Rejected;
  }
  // With no restore left under way, nothing should keep connections out of the live database.
  bool reopened = !pending && reopen_live_database(ctx_);
  bool leftovers_gone = reopened && remove_rehearsal_databases(ctx_);
  std::lock_guard lock(state_mutex_);
  if (leftovers_gone) rehearsal_leftovers_pending_ = false;
  restore_pending_ = pending;
  if (reopened) reopen_pending_ = false;
  if (rejected) {
    LastRun run;
    run.status = "ERROR";
    run.error_message = kRejectedJournal;
    run.finished_at = iso_utc(std::chrono::system_clock::now());
    settings_.last_run = run;
    if (!save_backup_settings(settings_file_, settings_)) log("could not save the backup settings");
  }
  return !pending;
}

void BackupService::finish_interrupted_restore() {
  {
    std::lock_guard lock(state_mutex_);
    if (!restore_pending_ && !reopen_pending_ && !rehearsal_leftovers_pending_) return;
  }
  // A backup or restore under way settles it itself before it begins.
  settling_ = true;
  std::unique_lock op(operation_mutex_, std::try_to_lock);
  if (op.owns_lock()) {
    settle_interrupted_restore();
    op.unlock();
  }
  settling_ = false;
}

bool BackupService::take_operation(std::unique_lock<OperationLock>& op) {
  if (op.try_lock()) return true;
  // Removing what a restore replaced takes seconds and leaves nothing to refuse for.
  if (tidying_) {
    op.lock();
    return true;
  }
  // The check after PostgreSQL's start holds the lock for a moment only: a person's backup or
  // restore waits for it rather than being told another one runs.
  if (!settling_) return false;
  op.lock();
  return true;
}

BackupService::~BackupService() {
  stop();
}

fs::path BackupService::default_dest_dir() const {
  return default_backup_dir(deps_);
}

void BackupService::log(const std::string& line) const {
  // Lines quote backup files (member names, pg_restore's echo of the dump): one line each, with
  // whatever they carry escaped.
  if (deps_.log) deps_.log("backup: " + printable(line, 4000));
}

void BackupService::set_progress(const std::string& phase, std::optional<int> percent) {
  bool new_phase;
  {
    std::lock_guard lock(state_mutex_);
    new_phase = !progress_ || progress_->first != phase;
    if (percent) percent = std::clamp(*percent, 0, 100);
    progress_ = std::make_pair(phase, percent);
  }
  if (new_phase) log(phase);
}

void BackupService::clear_progress() {
  std::lock_guard lock(state_mutex_);
  progress_.reset();
}

void BackupService::refresh_space_warnings() {
  fs::path dir;
  {
    std::lock_guard lock(state_mutex_);
    dir = settings_.dest_dir;
    space_checking_ = true;
  }
  json warnings = space_warnings_for(measure_space(dir, deps_.data_home));
  std::lock_guard lock(state_mutex_);
  space_warnings_ = std::move(warnings);
  space_checked_at_ = std::chrono::steady_clock::now();
  space_checking_ = false;
}

json BackupService::status() {
  bool measure = false;
  {
    std::lock_guard lock(state_mutex_);
    measure = !space_checking_ &&
              (space_checked_at_ == std::chrono::steady_clock::time_point{} ||
               std::chrono::steady_clock::now() - space_checked_at_ >= kSpaceCheckEvery);
  }
  // Two disks' free room and one folder's names: cheap, and outside the lock.
  if (measure) refresh_space_warnings();
  std::lock_guard lock(state_mutex_);
  json out = {{"destDir", settings_.dest_dir.string()},
              {"defaultDestDir", default_dest_dir().string()},
              {"nextScheduledRun", next_run_ ? json(iso_utc(*next_run_)) : json(nullptr)},
              {"lastRun", nullptr},
              {"progress", nullptr},
              {"retention", settings_.retention},
              {"dailyAt", format_daily_time(settings_.daily_at)},
              {"rehearsal", rehearsals_.status_json()},
              {"spaceWarnings", space_warnings_}};
  if (settings_.last_run) {
    const LastRun& r = *settings_.last_run;
    out["lastRun"] = {
        {"status", r.status},
        {"errorMessage", r.error_message.empty() ? json(nullptr) : json(r.error_message)},
        {"finishedAt", r.finished_at}};
  }
  escape_file_texts(out["rehearsal"]);
  if (progress_) {
    out["progress"] = {{"phase", progress_->first},
                       {"percent", progress_->second ? json(*progress_->second) : json(nullptr)}};
  }
  return out;
}

// ---- Making a backup -------------------------------------------------------------------------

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
      // A failed run does not count as made: after a restart it is made up at once.
      if (outcome.error.empty()) settings_.last_automatic_at = run.finished_at;
      // In the same step as the run's record, so no status shows the new run beside the old
      // due time.
      SystemTime now = std::chrono::system_clock::now();
      next_run_ = next_daily_run(now, settings_.daily_at);
      if (!outcome.error.empty()) next_run_ = std::min(*next_run_, now + kRetryAfterFailure);
    }
    if (!save_backup_settings(settings_file_, settings_)) log("could not save the backup settings");
  }
  json out = {{"status", run.status},
              {"errorMessage", outcome.error.empty() ? json(nullptr) : json(outcome.error)}};
  if (!outcome.path.empty()) out["path"] = outcome.path.string();
  return out;
}

json BackupService::back_up_now(const std::string& dest_dir) {
  if (auto problem = inside_object_store_problem(dest_dir, deps_.minio_data_dir)) {
    return {{"status", "ERROR"}, {"errorMessage", *problem}};
  }
  std::unique_lock op(operation_mutex_, std::defer_lock);
  if (!take_operation(op)) return {{"status", "ERROR"}, {"errorMessage", kBusy}};
  settle_interrupted_restore();
  BackupOutcome outcome = make_backup(ctx_, fs::path(dest_dir), BackupKind::Manual);
  clear_progress();
  json out = record_run(outcome, false);
  op.unlock();
  refresh_space_warnings();
  return out;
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
  settle_interrupted_restore();
  BackupOutcome outcome;
  if (auto problem = inside_object_store_problem(dir, deps_.minio_data_dir)) {
    outcome.error = *problem;
  } else {
    outcome = make_backup(ctx_, dir, BackupKind::Automatic);
  }
  if (outcome.error.empty()) {
    apply_retention(dir, keep, outcome.path, scope_for(dir), ctx_.log, newest_verified_backup());
  }
  clear_progress();
  json out = record_run(outcome, true);
  op.unlock();
  refresh_space_warnings();
  return out;
}

RetentionScope BackupService::scope_for(const fs::path& dir) const {
  std::error_code ec;
  return {ctx_.installation_id,
          fs::weakly_canonical(dir, ec) == fs::weakly_canonical(default_dest_dir(), ec)};
}

fs::path BackupService::newest_verified_backup() {
  std::lock_guard lock(state_mutex_);
  return rehearsals_.newest_verified().value_or(fs::path());
}

// ---- Restore rehearsal -----------------------------------------------------------------------

BackupAnswer BackupService::rehearse() {
  std::unique_lock op(operation_mutex_, std::defer_lock);
  if (!take_operation(op)) return {409, {{"error", kBusy}}};
  if (!settle_interrupted_restore()) return {409, {{"error", kRestorePending}}};
  return escaped(rehearse_locked());
}

void BackupService::rehearse_if_due() {
  {
    std::lock_guard lock(state_mutex_);
    if (rehearsals_.latest) {
      auto ran = parse_iso_utc(rehearsals_.latest->ran_at);
      // A clock set back counts as due rather than never.
      auto now = std::chrono::system_clock::now();
      if (ran && *ran <= now && now - *ran < kRehearsalEvery) return;
    }
  }
  std::unique_lock op(operation_mutex_, std::try_to_lock);
  if (!op.owns_lock()) return;  // after the next automatic backup, then
  if (!settle_interrupted_restore()) return;
  BackupAnswer answer = rehearse_locked();
  log("weekly restore rehearsal: " + answer.body.dump());
}

BackupAnswer BackupService::rehearse_locked() {
  fs::path dir;
  {
    std::lock_guard lock(state_mutex_);
    dir = settings_.dest_dir;
  }
  auto newest = newest_own_automatic_backup(dir, scope_for(dir));
  if (!newest) return {409, {{"error", kNothingToRehearse}}};
  ArchiveSummary summary = read_backup_manifest(*newest);
  const std::string ran_at = iso_utc(std::chrono::system_clock::now());
  const std::string created_at = summary.manifest ? summary.manifest->created_at : ran_at;
  log("restore rehearsal of " + newest->string());
  RehearsalOutcome outcome = rehearse_backup(ctx_, *newest, kRehearsalTimeLimit);
  clear_progress();
  json body = {{"path", newest->string()}, {"backupCreatedAt", created_at}};
  if (outcome.result == RehearsalOutcome::Result::Skipped) {
    // The backup is not to blame: nothing is recorded against it, and the next automatic
    // backup tries again.
    log("restore rehearsal skipped: " + outcome.reason);
    body["status"] = "SKIPPED";
    body["errorMessage"] = outcome.reason;
    return {200, body};
  }
  const bool passed = outcome.result == RehearsalOutcome::Result::Passed;
  if (!passed) log("restore rehearsal failed: " + outcome.reason);
  {
    std::lock_guard lock(state_mutex_);
    rehearsals_.note(newest->string(), created_at, passed, outcome.reason, ran_at);
    rehearsals_.drop_missing();
    if (!save_rehearsal_record(rehearsal_file_, rehearsals_)) {
      log("could not save the restore rehearsals' record");
    }
  }
  body["status"] = passed ? "OK" : "ERROR";
  body["errorMessage"] = passed ? json(nullptr) : json(outcome.reason);
  body["ranAt"] = ran_at;
  return {200, body};
}

// ---- Listing and inspecting ------------------------------------------------------------------

json BackupService::list() {
  std::vector<fs::path> folders;
  {
    std::lock_guard lock(state_mutex_);
    folders.push_back(settings_.dest_dir);
  }
  std::error_code ec;
  fs::path def = default_dest_dir();
  if (fs::weakly_canonical(def, ec) != fs::weakly_canonical(folders[0], ec)) folders.push_back(def);
  json entries = catalogue_.list(folders);
  std::lock_guard lock(state_mutex_);
  for (json& entry : entries) {
    const RehearsedFile* r =
        rehearsals_.find(entry.value("path", ""), entry.value("createdAt", ""));
    entry["verifiedAt"] = r && !r->verified_at.empty() ? json(r->verified_at) : json(nullptr);
    entry["verifyError"] = r && !r->verify_error.empty() ? json(r->verify_error) : json(nullptr);
    escape_file_texts(entry);
  }
  return entries;
}

BackupAnswer BackupService::inspect(const std::string& path) {
  if (auto problem = archive_path_problem(path)) return {400, {{"error", *problem}}};
  return escaped(catalogue_.inspect(path, ctx_.signing_key));
}

// ---- Configuration ---------------------------------------------------------------------------

BackupAnswer BackupService::configure(const json& request) {
  if (!request.is_object() || !request.contains("destDir") || !request["destDir"].is_string()) {
    return {400, {{"error", "Indica una carpeta para los respaldos automáticos."}}};
  }
  fs::path dir = request["destDir"].get<std::string>();
  if (auto problem = folder_problem(dir)) return {400, {{"error", *problem}}};
  if (auto problem = inside_object_store_problem(dir, deps_.minio_data_dir)) {
    return {400, {{"error", *problem}}};
  }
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
    // A run already due (a make-up run waiting for PostgreSQL) stays due.
    SystemTime now = std::chrono::system_clock::now();
    if (time_changed && next_run_ && *next_run_ > now) {
      next_run_ = next_daily_run(now, settings_.daily_at);
    }
  }
  schedule_wake_.notify_all();
  return {200, status()};
}

// ---- Restoring -------------------------------------------------------------------------------

BackupAnswer BackupService::restore(const std::string& path, bool skip_safety_snapshot) {
  if (auto problem = archive_path_problem(path)) return {400, {{"error", *problem}}};
  std::unique_lock op(operation_mutex_, std::defer_lock);
  if (!take_operation(op)) return {409, {{"error", kBusy}}};
  if (!settle_interrupted_restore()) return {409, {{"error", kRestorePending}}};
  std::function<void()> tidy_up;
  BackupAnswer answer = restore_backup(ctx_, fs::path(path), skip_safety_snapshot, &tidy_up);
  if (answer.status == 200) catalogue_.forget();
  clear_progress();
  if (tidy_up) {
    // The restaurant works on the restored data from now; the replaced database and object
    // store go meanwhile, with the lock still held so that nothing else starts before.
    if (tidy_thread_.joinable()) tidy_thread_.join();
    tidying_ = true;
    tidy_thread_ =
        std::thread([this, tidy_up = std::move(tidy_up), held = std::move(op)]() mutable {
          tidy_up();
          // Cleared only once the lock is free, so that nobody who asks meanwhile is turned away.
          held.unlock();
          tidying_ = false;
        });
  }
  return escaped(answer);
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
  if (tidy_thread_.joinable()) tidy_thread_.join();
}

void BackupService::wait_for_tidying() {
  std::lock_guard op(operation_mutex_);
}
