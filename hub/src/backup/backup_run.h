#pragma once
// Making one backup file: the database dumped with pg_dump, then the dump and the object store's
// folder written into an archive, both in a private working folder of the data folder; the
// archive, once whole and checked, moves into the chosen folder as "velmo-backup-{time}.zip".

#include <filesystem>
#include <optional>
#include <string>

#include "backup/backup_context.h"
#include "backup/manifest.h"

inline constexpr const char* kBackupFilePrefix = "velmo-backup-";
inline constexpr const char* kBackupFileSuffix = ".zip";
// A backup's private working folder in the data folder, for the dump and the unfinished archive.
inline constexpr const char* kWorkFolderPrefix = ".backup-";

struct BackupOutcome {
  std::string error;  // empty on success; Spanish, for the user
  std::filesystem::path path;
};

BackupOutcome make_backup(const BackupContext& ctx, const std::filesystem::path& dir,
                          BackupKind kind);

// Whether a file name is one of a backup's ("velmo-backup-….zip").
bool is_backup_file_name(const std::string& name);
// Removes what a backup cut short by a crash or a power cut left in `dir`.
void remove_partial_backups(const std::filesystem::path& dir);
// Removes the working folders of backups cut short from the data folder.
void remove_backup_work_folders(const std::filesystem::path& data_home);
// Why backups cannot go into `dir`, in Spanish; nothing when they can.
std::optional<std::string> folder_problem(const std::filesystem::path& dir);
// Makes what was written reach the disk (a file, or a folder's entries).
void flush_to_disk(const std::filesystem::path& path);
