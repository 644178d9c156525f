#pragma once
// Putting a finished backup file in its folder: the folder checked first, the file moved (or
// copied from another drive) under the first free name, never over an existing one.

#include <filesystem>
#include <optional>
#include <string>

inline constexpr const char* kBackupFilePrefix = "velmo-backup-";
inline constexpr const char* kBackupFileSuffix = ".zip";

// Whether a file name is one of a backup's ("velmo-backup-….zip").
bool is_backup_file_name(const std::string& name);
// Removes what a backup cut short by a crash or a power cut left in `dir`.
void remove_partial_backups(const std::filesystem::path& dir);
// Why backups cannot go into `dir`, in Spanish; nothing when they can.
std::optional<std::string> folder_problem(const std::filesystem::path& dir);
// Moves the finished archive into `dir` under the first free name "<base>.zip", "<base>-2.zip",
// ...: by a rename when both lie on one file system, else by a copy under a name of our own that
// is then renamed. Answers the final path; `sys` holds the error otherwise.
std::optional<std::filesystem::path> place_archive(const std::filesystem::path& archive,
                                                   const std::filesystem::path& dir,
                                                   const std::string& base, int& sys);
