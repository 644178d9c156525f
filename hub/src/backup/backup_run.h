#pragma once
// Making one backup file: the database dumped with pg_dump into a private working folder of the
// data folder, then the dump and the object store's folder written straight into the chosen
// folder under a private name; once whole and flushed the archive takes its name
// "velmo-backup-{time}.zip", and it is reported good only once read back from there.

#include <filesystem>
#include <optional>
#include <string>

#include "backup/backup_context.h"
#include "backup/manifest.h"
#include "backup/placement.h"

// A backup's private working folder in the data folder, for the dump.
inline constexpr const char* kWorkFolderPrefix = ".backup-";

struct BackupOutcome {
  std::string error;  // empty on success; Spanish, for the user
  std::filesystem::path path;
};

BackupOutcome make_backup(const BackupContext& ctx, const std::filesystem::path& dir,
                          BackupKind kind);

// Removes the working folders of backups cut short from the data folder.
void remove_backup_work_folders(const std::filesystem::path& data_home);
