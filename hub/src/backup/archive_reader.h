#pragma once
// Reading a backup file: its manifest checked against the zip's own list of members, every
// member checked against its checksum, and unpacking into the restore's folders.

#include <filesystem>
#include <functional>
#include <optional>

#include "backup/manifest.h"
#include "backup/zip_handles.h"

struct ArchiveSummary {
  std::optional<BackupManifest> manifest;  // empty when the file is not a readable backup
  std::optional<ArchiveError> error;
};

// Reads and checks the manifest only (structure, names, format version); cheap.
ArchiveSummary read_backup_manifest(const std::filesystem::path& archive);
// Also reads every member and compares it with its checksum.
ArchiveSummary verify_backup_archive(const std::filesystem::path& archive,
                                     const Progress& progress = {});
// Verifies while extracting: the dump to `dump_out`, the objects into `objects_out` (created).
// On any error the caller discards what was written. The dump comes out first, wherever it lies
// in the archive, and `dump_ready` (when given) is told as soon as it is whole and verified, so
// that loading it can begin while the objects are still coming out; when it answers false the
// extraction stops there with an error of no further meaning. `known`, when given, is the
// archive's manifest as read_backup_manifest gave it a moment before: it is not read again (every
// member is still checked against it, so a file changed meanwhile is refused).
std::optional<ArchiveError> extract_backup_archive(const std::filesystem::path& archive,
                                                   const std::filesystem::path& dump_out,
                                                   const std::filesystem::path& objects_out,
                                                   const Progress& progress = {},
                                                   const std::function<bool()>& dump_ready = {},
                                                   const BackupManifest* known = nullptr);
