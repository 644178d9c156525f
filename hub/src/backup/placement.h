#pragma once
// A backup file's folder and names: the folder checked first, the finished file given the first
// free name, never over an existing one.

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
// Gives the file `from_name` of the folder `dir_fd` the first free name "<base>.zip",
// "<base>-2.zip", ... of that folder; a name that exists (a file, a link, anything) is never
// replaced. Answers the name; `sys` holds the error otherwise.
std::optional<std::string> give_backup_name(int dir_fd, const std::string& from_name,
                                            const std::string& base, int& sys);
