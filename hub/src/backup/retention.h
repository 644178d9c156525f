#pragma once
// The retention rule of the automatic backups: only the newest few of this installation's own
// automatic backups are kept. Manual backups, safety copies, another installation's backups and
// files that cannot be read as backups are never deleted, nor is the backup the same run just
// made.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/time_text.h"

// The moment in a backup's file name ("velmo-backup-20261213T134005Z.zip", or "…Z-2.zip" for the
// second within one second), as a sortable key: nothing for any other name.
std::optional<std::pair<SystemTime, int>> backup_name_time(const std::string& file_name);

// Which of `automatic` (this installation's automatic backups in one folder) go, so that `keep`
// remain, `just_made` always among them. Ordered by the time in their names, not by the clock of
// the run: a clock set back must not make the newest backup the first to go.
std::vector<std::filesystem::path> backups_to_prune(std::vector<std::filesystem::path> automatic,
                                                    int keep,
                                                    const std::filesystem::path& just_made);

struct RetentionScope {
  std::string installation_id;  // this installation's
  // Older backups carry no installation identifier; they count as this installation's only in
  // its own default folder.
  bool default_folder = false;
};

// This installation's automatic backups in `dir`, by their manifests.
std::vector<std::filesystem::path> own_automatic_backups(const std::filesystem::path& dir,
                                                         const RetentionScope& scope);

// `verified`: the newest backup whose restore rehearsal passed, never removed (empty: none).
void apply_retention(const std::filesystem::path& dir, int keep,
                     const std::filesystem::path& just_made, const RetentionScope& scope,
                     const std::function<void(const std::string&)>& log,
                     const std::filesystem::path& verified = {});
