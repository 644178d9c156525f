#pragma once
// What backups and restores share about the disks they write: names no one can guess, telling a
// full disk from another failure, and making what was written reach the disk.

#include <filesystem>
#include <string>

inline constexpr const char* kDiskFull = "No queda espacio libre en el disco de destino.";

// A random decimal suffix for the names of working files and folders.
std::string random_suffix();
// Whether a failure writing into `dir` came from a full disk: the error says so, or the disk has
// almost nothing left.
bool looks_like_disk_full(const std::filesystem::path& dir, int sys_errno,
                          const std::string& detail);
// Makes what was written reach the disk (a file, or a folder's entries). False when the disk
// reports an error.
bool flush_to_disk(const std::filesystem::path& path);
// `p` with "." and ".." parts resolved and without a trailing separator, so that two spellings of
// one folder compare equal.
std::filesystem::path normal_path(const std::filesystem::path& p);
