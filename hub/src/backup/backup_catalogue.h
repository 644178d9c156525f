#pragma once
// The backups the dashboard sees: the list of backup files in the automatic and the default
// folder, and the inspection of one file. Checking a file reads it whole, so each answer is kept
// until the file changes (by path, size and modification time). Files are checked one at a time
// on a thread of the catalogue's own, never on the request threads, and a file asked for by
// several callers at once is read once for all of them.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backup/archive_reader.h"
#include "backup/backup_context.h"

class BackupCatalogue {
 public:
  BackupCatalogue();
  ~BackupCatalogue();
  BackupCatalogue(const BackupCatalogue&) = delete;
  BackupCatalogue& operator=(const BackupCatalogue&) = delete;

  // The list record of every backup file in `folders`, newest first.
  nlohmann::json list(const std::vector<std::filesystem::path>& folders);
  // `signing_key`: this installation's, to tell whether the file was made here.
  BackupAnswer inspect(const std::string& path, const std::string& signing_key);
  // After a restore the files may be the same but the answers no longer needed.
  void forget();

 private:
  struct FileVersion {
    std::string path;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type mtime;
    bool operator<(const FileVersion& o) const {
      return std::tie(path, size, mtime) < std::tie(o.path, o.size, o.mtime);
    }
  };
  static FileVersion version_of(const std::filesystem::path& file);
  // The summary of that version of the file, checked by the worker when not known yet.
  std::shared_future<ArchiveSummary> summary(const std::filesystem::path& file);
  void worker();

  std::mutex mutex_;
  std::map<std::string, std::pair<FileVersion, std::shared_future<ArchiveSummary>>> known_;
  std::deque<std::pair<FileVersion, std::shared_ptr<std::promise<ArchiveSummary>>>> queue_;
  std::condition_variable wake_;
  bool ending_ = false;
  std::thread thread_;
};
