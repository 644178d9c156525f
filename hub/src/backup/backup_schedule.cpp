// The daily automatic backup of the backup service: when it is due, and the thread that runs it.

#include <chrono>

#include "backup/backup_service.h"
#include "backup/time_text.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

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
    if (restore_pending_ && deps_.postgres_running && deps_.postgres_running()) {
      lock.unlock();
      finish_interrupted_restore();
      lock.lock();
      if (restore_pending_) schedule_wake_.wait_for(lock, 30s);
      continue;
    }
    SystemTime now = std::chrono::system_clock::now();
    if (next_run_ && now >= *next_run_) {
      // Only while PostgreSQL runs; until then the run stays due.
      bool running = deps_.postgres_running && deps_.postgres_running();
      if (running) {
        lock.unlock();
        json result = run_automatic_backup();
        // The weekly restore rehearsal follows the automatic backup it proves: at the set time
        // of the daily backup (a quiet hour, 03:00 unless changed) and right after it, once a
        // week, so it never runs while the restaurant works unless the person asks for it.
        if (result.value("status", std::string()) == "OK") rehearse_if_due();
        lock.lock();
        // The run's record has set the next run: tomorrow, or soon again after a failure.
        log("automatic backup: " + result.value("status", std::string()));
        continue;
      }
      schedule_wake_.wait_for(lock, 30s);
      continue;
    }
    // The disks' room for the status's warnings, measured on this timer as well as when the
    // status is asked for.
    lock.unlock();
    refresh_space_warnings();
    lock.lock();
    if (stopping_) break;
    // Wake at least once a minute, so a changed clock or time zone is noticed (and a restore cut
    // short is finished soon after PostgreSQL runs).
    SystemTime wake = next_run_ ? std::min(*next_run_, now + 60s) : now + 60s;
    schedule_wake_.wait_until(lock, wake);
  }
}
