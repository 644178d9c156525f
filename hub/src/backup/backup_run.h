#pragma once
// Making one backup file: the database dumped with pg_dump, then the dump and the object store's
// folder written into an archive, both in a private working folder of the data folder; the
// archive, once whole and checked, moves into the chosen folder as "velmo-backup-{time}.zip".

#include <filesystem>
#include <optional>
#include <string>

#include "backup/backup_context.h"
#include "backup/manifest.h"
#include "backup/placement.h"

// A backup's private working folder in the data folder, for the dump and the unfinished archive.
inline constexpr const char* kWorkFolderPrefix = ".backup-";

struct BackupOutcome {
  std::string error;  // empty on success; Spanish, for the user
  std::filesystem::path path;
};

BackupOutcome make_backup(const BackupContext& ctx, const std::filesystem::path& dir,
                          BackupKind kind);

// Removes the working folders of backups cut short from the data folder.
void remove_backup_work_folders(const std::filesystem::path& data_home);
