#pragma once
// The backups the dashboard sees: the list of backup files in the automatic and the default
// folder, and the inspection of one file. Each runs on a lane of its own, a thread that reads one
// file at a time and keeps its answer until the file changes (by path, size and modification
// time), so an inspection never waits behind the list. The list reads only each file's manifest
// and the zip's own records and keeps only the fields it shows; an inspection reads every byte.
// Answers of files that have gone are dropped.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "backup/archive_reader.h"
#include "backup/backup_context.h"

struct FileVersion {
  std::string path;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type mtime;
  bool operator==(const FileVersion& o) const {
    return std::tie(path, size, mtime) == std::tie(o.path, o.size, o.mtime);
  }
};

// A thread that answers for one file version at a time, and the answers it gave, one per file.
template <typename Answer>
class CatalogueLane {
 public:
  explicit CatalogueLane(std::function<Answer(const std::string& path)> read)
      : read_(std::move(read)), thread_([this] { work(); }) {}
  ~CatalogueLane() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  CatalogueLane(const CatalogueLane&) = delete;
  CatalogueLane& operator=(const CatalogueLane&) = delete;

  std::shared_future<Answer> answer(const FileVersion& v) {
    std::lock_guard lock(mutex_);
    auto it = known_.find(v.path);
    if (it != known_.end() && it->second.first == v) return it->second.second;
    auto promise = std::make_shared<std::promise<Answer>>();
    std::shared_future<Answer> future = promise->get_future().share();
    if (ending_) {
      promise->set_value(Answer{});
      return future;
    }
    known_[v.path] = {v, future};
    queue_.emplace_back(v.path, std::move(promise));
    wake_.notify_all();
    return future;
  }

  // Drops the answers of files for which `gone` holds.
  void drop_if(const std::function<bool(const std::string&)>& gone) {
    std::lock_guard lock(mutex_);
    for (auto it = known_.begin(); it != known_.end();) {
      it = gone(it->first) ? known_.erase(it) : std::next(it);
    }
  }

  void forget() {
    std::lock_guard lock(mutex_);
    known_.clear();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return ending_ || !queue_.empty(); });
      if (ending_) {
        // Whoever still waits gets an empty answer rather than waiting for ever.
        for (auto& item : queue_) item.second->set_value(Answer{});
        queue_.clear();
        return;
      }
      auto [path, promise] = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      promise->set_value(read_(path));
      lock.lock();
    }
  }

  std::function<Answer(const std::string&)> read_;
  std::mutex mutex_;
  std::map<std::string, std::pair<FileVersion, std::shared_future<Answer>>> known_;
  std::deque<std::pair<std::string, std::shared_ptr<std::promise<Answer>>>> queue_;
  std::condition_variable wake_;
  bool ending_ = false;
  std::thread thread_;
};

class BackupCatalogue {
 public:
  BackupCatalogue();

  // The list record of every backup file in `folders`, newest first.
  nlohmann::json list(const std::vector<std::filesystem::path>& folders);
  // `signing_key`: this installation's, to tell whether the file was made here.
  BackupAnswer inspect(const std::string& path, const std::string& signing_key);
  // After a restore the files may be the same but the answers no longer needed.
  void forget();

 private:
  // What the list shows of one file.
  struct ListFields {
    bool readable = false;
    std::string created_at;
    std::string app_version;
    BackupKind kind = BackupKind::Manual;
    std::string error_message;
  };
  static FileVersion version_of(const std::filesystem::path& file);

  CatalogueLane<ListFields> listing_;
  CatalogueLane<ArchiveSummary> inspecting_;
};
