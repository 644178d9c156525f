#pragma once
// The backup file: one zip holding the database dump (PostgreSQL's custom format), the object
// store's data folder under "objects/", and "manifest.json", which says when and by which version
// the backup was made and gives the SHA-256 of every member. A file whose members do not match its
// manifest exactly is a damaged backup and is never restored.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

inline constexpr int kBackupFormatVersion = 1;
inline constexpr const char* kManifestName = "manifest.json";
inline constexpr const char* kDumpName = "database.dump";
inline constexpr const char* kObjectsPrefix = "objects/";

enum class BackupKind { Manual, Automatic, PreRestoreSafety };

struct ArchiveMember {
  std::string name;  // a directory's name ends with '/' and has no checksum
  std::uint64_t size = 0;
  std::string sha256;
};

struct BackupManifest {
  int format_version = kBackupFormatVersion;
  std::string created_at;  // ISO 8601, UTC
  std::string app_version;
  BackupKind kind = BackupKind::Manual;
  std::vector<ArchiveMember> members;
};

using Progress = std::function<void(double fraction)>;  // 0.0 .. 1.0

struct ArchiveError {
  std::string message;  // Spanish, for the user
  std::string detail;   // for the hub's log
  int system_errno = 0;
};

// Writes the archive at `out_path` (replacing it), then reads it back and checks every member
// against the manifest, so that a backup is only reported good once it is known to be readable.
// `manifest.members` is filled here.
std::optional<ArchiveError> write_backup_archive(const std::filesystem::path& out_path,
                                                 BackupManifest manifest,
                                                 const std::filesystem::path& dump_file,
                                                 const std::filesystem::path& objects_dir,
                                                 const Progress& progress);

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
// On any error the caller discards what was written.
std::optional<ArchiveError> extract_backup_archive(const std::filesystem::path& archive,
                                                   const std::filesystem::path& dump_out,
                                                   const std::filesystem::path& objects_out,
                                                   const Progress& progress);

std::string kind_name(BackupKind kind);
