#pragma once
// The backups the dashboard sees: the list of backup files in the automatic and the default
// folder, and the inspection of one file. Checking a file reads it whole, so each answer is kept
// until the file changes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backup/archive_reader.h"
#include "backup/backup_context.h"

class BackupCatalogue {
 public:
  // The list record of every backup file in `folders`, newest first.
  nlohmann::json list(const std::vector<std::filesystem::path>& folders);
  BackupAnswer inspect(const std::string& path);
  // After a restore the files may be the same but the answers no longer needed.
  void forget();

 private:
  struct CachedSummary {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type mtime;
    ArchiveSummary summary;
  };
  ArchiveSummary checked_summary(const std::filesystem::path& file);

  std::mutex mutex_;
  std::map<std::string, CachedSummary> cache_;
};
