#include "backup/backup_catalogue.h"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "backup/backup_run.h"
#include "backup/manifest_signature.h"
#include "backup/time_text.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string mtime_iso(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  return iso_utc(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
}

}  // namespace

BackupCatalogue::BackupCatalogue() : thread_([this] { worker(); }) {}

BackupCatalogue::~BackupCatalogue() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

BackupCatalogue::FileVersion BackupCatalogue::version_of(const fs::path& file) {
  std::error_code ec;
  FileVersion v;
  v.path = file.string();
  v.size = fs::file_size(file, ec);
  v.mtime = fs::last_write_time(file, ec);
  return v;
}

std::shared_future<ArchiveSummary> BackupCatalogue::summary(const fs::path& file) {
  FileVersion v = version_of(file);
  std::lock_guard lock(mutex_);
  auto it = known_.find(v.path);
  if (it != known_.end() && !(it->second.first < v) && !(v < it->second.first)) {
    return it->second.second;
  }
  auto promise = std::make_shared<std::promise<ArchiveSummary>>();
  std::shared_future<ArchiveSummary> future = promise->get_future().share();
  if (ending_) {
    promise->set_value(ArchiveSummary{});
    return future;
  }
  known_[v.path] = {v, future};
  queue_.emplace_back(v, std::move(promise));
  wake_.notify_all();
  return future;
}

void BackupCatalogue::worker() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return ending_ || !queue_.empty(); });
    if (ending_) {
      // Whoever still waits gets an empty answer rather than waiting for ever.
      for (auto& item : queue_) item.second->set_value(ArchiveSummary{});
      queue_.clear();
      return;
    }
    auto [version, promise] = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    promise->set_value(verify_backup_archive(version.path));
    lock.lock();
  }
}

void BackupCatalogue::forget() {
  std::lock_guard lock(mutex_);
  known_.clear();
}

json BackupCatalogue::list(const std::vector<fs::path>& folders) {
  struct Found {
    fs::path file;
    std::uintmax_t size;
    fs::file_time_type mtime;
    std::shared_future<ArchiveSummary> summary;
  };
  // Every file is asked for first, then the answers are awaited: the worker reads them in turn
  // while this request waits.
  std::vector<Found> found;
  std::error_code ec;
  for (const fs::path& dir : folders) {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& file = it->path();
      std::error_code fe;
      if (!is_backup_file_name(file.filename().string()) || !fs::is_regular_file(file, fe)) {
        continue;
      }
      FileVersion v = version_of(file);
      found.push_back({file, v.size, v.mtime, summary(file)});
    }
  }
  std::vector<json> entries;
  for (const Found& f : found) {
    const ArchiveSummary& s = f.summary.get();
    json e = {{"id", f.file.string()}, {"path", f.file.string()}, {"createdAt", mtime_iso(f.mtime)},
              {"sizeBytes", f.size},   {"appVersion", nullptr},   {"preRestoreSafety", false},
              {"status", "OK"}};
    if (s.manifest) {
      e["createdAt"] = s.manifest->created_at;
      if (!s.manifest->app_version.empty()) e["appVersion"] = s.manifest->app_version;
      e["preRestoreSafety"] = s.manifest->kind == BackupKind::PreRestoreSafety;
      e["kind"] = kind_name(s.manifest->kind);
    } else {
      e["status"] = "ERROR";
      e["errorMessage"] = s.error ? s.error->message : "";
    }
    entries.push_back(std::move(e));
  }
  auto when = [](const json& e) {
    return parse_iso_utc(e["createdAt"].get<std::string>()).value_or(SystemTime{});
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const json& a, const json& b) { return when(a) > when(b); });
  return json(entries);
}

BackupAnswer BackupCatalogue::inspect(const std::string& path, const std::string& signing_key) {
  if (path.empty()) return {400, {{"error", "Indica el archivo de respaldo."}}};
  const ArchiveSummary s = summary(fs::path(path)).get();
  if (!s.manifest) return {400, {{"error", s.error ? s.error->message : "Respaldo no válido."}}};
  return {200,
          {{"createdAt", s.manifest->created_at},
           {"appVersion",
            s.manifest->app_version.empty() ? json(nullptr) : json(s.manifest->app_version)},
           {"preRestoreSafety", s.manifest->kind == BackupKind::PreRestoreSafety},
           {"madeHere",
            signature_matches(s.manifest->signature, s.manifest->content_digest, signing_key)}}};
}
