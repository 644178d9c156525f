#pragma once
// The backups' settings and the record of the last run, kept in the data folder as JSON so that
// they survive restarts of the hub server.

#include <filesystem>
#include <optional>
#include <string>

#include "backup/schedule.h"

inline constexpr int kDefaultRetention = 7;        // a week of daily backups
inline constexpr DailyTime kDefaultDailyAt{3, 0};  // restaurants are closed, the machine often on

struct LastRun {
  std::string status;  // "OK" or "ERROR"
  std::string error_message;
  std::string finished_at;
  bool automatic = false;
};

struct BackupSettings {
  std::filesystem::path dest_dir;
  int retention = kDefaultRetention;
  DailyTime daily_at = kDefaultDailyAt;
  std::optional<LastRun> last_run;
  std::string last_automatic_at;  // ISO; empty when no automatic backup has run yet
  std::string schedule_since;     // ISO; when the schedule first ran on this installation
};

// A missing or unreadable file gives the defaults, with `default_dest` as the folder.
BackupSettings load_backup_settings(const std::filesystem::path& file,
                                    const std::filesystem::path& default_dest);
// Written beside the file and renamed over it, so a crash never leaves half a file.
bool save_backup_settings(const std::filesystem::path& file, const BackupSettings& settings);
