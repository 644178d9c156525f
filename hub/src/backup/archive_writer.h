#pragma once
// Writing a backup file: the dump and the object store's folder, hashed into the manifest, stored
// in a zip, then read back and checked.

#include <filesystem>
#include <optional>

#include "backup/manifest.h"
#include "backup/zip_handles.h"

// Writes the archive at `out_path` (replacing it), then reads it back and checks every member
// against the manifest, so that a backup is only reported good once it is known to be readable.
// `manifest.members` is filled here.
std::optional<ArchiveError> write_backup_archive(const std::filesystem::path& out_path,
                                                 BackupManifest manifest,
                                                 const std::filesystem::path& dump_file,
                                                 const std::filesystem::path& objects_dir,
                                                 const Progress& progress);
