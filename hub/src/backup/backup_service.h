#pragma once
// The backup service: makes and lists backups, restores one, and runs the daily automatic backup.
// At most one backup or restore runs at a time; the status, the list and the inspection answer
// meanwhile. The work itself lies in its own files: the run (backup_run), the list and its cache
// (backup_catalogue), the retention rule (retention), the restore and its recovery (restore,
// restore_journal) and the schedule (backup_schedule).

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>

#include "backup/backup_catalogue.h"
#include "backup/backup_context.h"
#include "backup/backup_deps.h"
#include "backup/backup_run.h"
#include "backup/backup_settings.h"
#include "backup/pg_tools.h"
#include "backup/rehearsal_record.h"
#include "backup/retention.h"
#include "backup/schedule.h"

class BackupService {
 public:
  explicit BackupService(BackupDeps deps);
  ~BackupService();
  BackupService(const BackupService&) = delete;
  BackupService& operator=(const BackupService&) = delete;

  nlohmann::json status();
  nlohmann::json list();
  BackupAnswer configure(const nlohmann::json& request);
  nlohmann::json back_up_now(const std::string& dest_dir);  // the run result
  BackupAnswer inspect(const std::string& path);
  BackupAnswer restore(const std::string& path, bool skip_safety_snapshot);

  // One automatic backup into the automatic folder, then the retention rule; what the daily
  // schedule runs.
  nlohmann::json run_automatic_backup();

  // A restore rehearsal of the newest automatic backup of this installation in the automatic
  // folder, now; refused while a backup or restore runs.
  BackupAnswer rehearse();
  // The weekly rehearsal, when a week has passed since the last one; what the schedule runs
  // after the automatic backup.
  void rehearse_if_due();

  // Measures the disks again for the status's space warnings (done by itself every little while
  // and after each backup).
  void refresh_space_warnings();

  void start_schedule();
  void stop();

  // Finishes or undoes a restore cut short, once PostgreSQL runs, unless a backup or restore is
  // under way; what the hub runs as soon as PostgreSQL has started.
  void finish_interrupted_restore();

  std::filesystem::path default_dest_dir() const;

  // Waits until the data a finished restore replaced has been removed.
  void wait_for_tidying();

 private:
  nlohmann::json record_run(const BackupOutcome& outcome, bool automatic);
  void set_progress(const std::string& phase, std::optional<int> percent);
  void clear_progress();
  void schedule_loop();
  void log(const std::string& line) const;
  // With the operation lock held: true once no restore is left cut short.
  bool settle_interrupted_restore();
  // With the operation lock held: the rehearsal itself, and the record of what it found.
  BackupAnswer rehearse_locked();
  // Which automatic backups in `dir` are this installation's (see RetentionScope).
  RetentionScope scope_for(const std::filesystem::path& dir) const;
  std::filesystem::path newest_verified_backup();

  BackupDeps deps_;
  PgConnection pg_;
  BackupContext ctx_;
  std::filesystem::path settings_file_;
  BackupCatalogue catalogue_;

  // Held for the whole of a backup or a restore, the removal of what a restore replaced
  // included. That removal runs after the restore has answered, on a thread of its own, which
  // is handed the lock; a mutex may only be released by the thread that took it.
  class OperationLock {
   public:
    void lock() { free_.acquire(); }
    bool try_lock() { return free_.try_acquire(); }
    void unlock() { free_.release(); }

   private:
    std::binary_semaphore free_{1};
  };
  OperationLock operation_mutex_;
  std::atomic<bool> settling_{false};  // held by the check after PostgreSQL's start
  std::atomic<bool> tidying_{false};   // a finished restore's replaced data is being removed
  std::thread tidy_thread_;
  // Takes the operation lock unless another backup or restore holds it.
  bool take_operation(std::unique_lock<OperationLock>& op);

  std::mutex state_mutex_;  // guards everything below
  BackupSettings settings_;
  std::optional<std::pair<std::string, std::optional<int>>> progress_;
  std::optional<SystemTime> next_run_;
  bool restore_pending_ = false;  // a restore cut short waits for PostgreSQL
  bool reopen_pending_ = false;   // the live database's connections wait to be checked
  bool stopping_ = false;
  // What rehearsals cut short left in PostgreSQL waits for it to run.
  bool rehearsal_leftovers_pending_ = false;
  std::filesystem::path rehearsal_file_;
  RehearsalRecord rehearsals_;
  nlohmann::json space_warnings_ = nlohmann::json::array();
  std::chrono::steady_clock::time_point space_checked_at_{};
  bool space_checking_ = false;
  std::condition_variable schedule_wake_;
  std::thread schedule_thread_;
};
