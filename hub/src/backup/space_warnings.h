#pragma once
// Warnings before a disk runs out, so that an automatic backup never fails for lack of room
// unannounced: the automatic folder's disk with room for fewer than two more backups of the size
// of the newest one, and the data disk with less than 2 GB or a tenth of it free.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

inline constexpr std::uint64_t kDataDiskLowBytes = 2ull << 30;
inline constexpr std::uint64_t kDataDiskLowPercent = 10;
inline constexpr std::uint64_t kBackupsAhead = 2;

struct SpaceFigures {
  std::string dest_folder;
  std::optional<std::uint64_t> newest_backup_size;  // nothing when the folder holds none
  std::optional<std::uint64_t> dest_available;
  std::optional<std::uint64_t> data_available;
  std::optional<std::uint64_t> data_capacity;
};

// The status's "spaceWarnings" for these figures (an empty array when there is room).
nlohmann::json space_warnings_for(const SpaceFigures& figures);

// The figures of the disks as they are now: the size of the newest backup file in `dest_dir`
// (by the time in its name; only names are read, no file), and the free room of both disks.
SpaceFigures measure_space(const std::filesystem::path& dest_dir,
                           const std::filesystem::path& data_home);
