#pragma once
// Restoring a backup: the file is unpacked and checked, the dump loaded into a new database, then
// the new database and the unpacked objects take the place of the current ones. A restore that
// cannot finish leaves the restaurant's data as it was.

#include <filesystem>

#include "backup/backup_context.h"

// Restores `archive`; a safety copy of the current data is made first unless skipped. Runs under
// the service's operation lock.
BackupAnswer restore_backup(const BackupContext& ctx, const std::filesystem::path& archive,
                            bool skip_safety_snapshot);

// Tidies up after a restore cut short by a crash or a power cut; run at start, before any backup
// or restore.
void recover_interrupted_restore(const BackupContext& ctx);
