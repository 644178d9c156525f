#pragma once
// Paths the dashboard hands to the backup service. A backup file is named by its full path: a
// relative one would be resolved against wherever the hub happens to run. A backup folder may not
// lie in the object store's folder: each backup would carry the ones before it, and a restore,
// which swaps that folder, would take the backups with it.

#include <filesystem>
#include <optional>
#include <string>

// The Spanish reason to refuse `path` as a backup file to inspect or restore.
std::optional<std::string> archive_path_problem(const std::string& path);

// The Spanish reason to refuse `dir` as a backup folder, given the object store's folder.
std::optional<std::string> inside_object_store_problem(const std::filesystem::path& dir,
                                                       const std::filesystem::path& objects);
