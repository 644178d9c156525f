#pragma once
// The restore rehearsal: proof that a backup would restore, without touching the restaurant's
// data. The backup is checked and unpacked as a restore does it, its dump loaded into a scratch
// database by a scratch role, and the copy checked: every table read to its end, row counts
// equal to those recorded at the dump, and pg_amcheck where PostgreSQL has it. Then the scratch
// database, role and folder go. The scratch names carry fixed prefixes, so that what a rehearsal
// cut short by a kill leaves is removed at the next start.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup_context.h"
#include "backup/retention.h"

// The scratch folder in the data folder, holding the unpacked dump and objects.
inline constexpr const char* kRehearsalFolderPrefix = ".rehearsal-";
// The scratch database and its role are named after the live database with this between.
inline constexpr const char* kRehearsalNameInfix = "_rehearsal_";

struct RehearsalOutcome {
  enum class Result { Passed, Failed, Skipped };
  Result result = Result::Failed;
  // Why it failed or was skipped, in Spanish, to be put into a sentence: it starts in lower case
  // and has no final full stop.
  std::string reason;
};

// Rehearses the restore of `archive`; at most `limit` long. Runs under the service's operation
// lock, like a backup or a restore.
RehearsalOutcome rehearse_backup(const BackupContext& ctx, const std::filesystem::path& archive,
                                 std::chrono::milliseconds limit);

// The newest automatic backup of this installation in `dir`, by the time in its name.
std::optional<std::filesystem::path> newest_own_automatic_backup(const std::filesystem::path& dir,
                                                                 const RetentionScope& scope);

// What rehearsals cut short left behind: the scratch folders (needing nothing), then the scratch
// databases and roles (needing PostgreSQL; false when it could not be reached).
void remove_rehearsal_folders(const std::filesystem::path& data_home);
bool remove_rehearsal_databases(const BackupContext& ctx);
