#include "backup/backup_catalogue.h"

#include <algorithm>
#include <chrono>

#include "backup/backup_run.h"
#include "backup/time_text.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string mtime_iso(const fs::path& file) {
  std::error_code ec;
  auto t = fs::last_write_time(file, ec);
  if (ec) return {};
  auto sys = std::chrono::file_clock::to_sys(t);
  return iso_utc(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
}

}  // namespace

ArchiveSummary BackupCatalogue::checked_summary(const fs::path& file) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(file, ec);
  auto mtime = fs::last_write_time(file, ec);
  {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(file.string());
    if (it != cache_.end() && it->second.size == size && it->second.mtime == mtime) {
      return it->second.summary;
    }
  }
  ArchiveSummary summary = verify_backup_archive(file);
  std::lock_guard lock(mutex_);
  cache_[file.string()] = CachedSummary{size, mtime, summary};
  return summary;
}

void BackupCatalogue::forget() {
  std::lock_guard lock(mutex_);
  cache_.clear();
}

json BackupCatalogue::list(const std::vector<fs::path>& folders) {
  std::vector<json> entries;
  std::error_code ec;
  for (const fs::path& dir : folders) {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& file = it->path();
      std::error_code fe;
      if (!is_backup_file_name(file.filename().string()) || !fs::is_regular_file(file, fe))
        continue;
      ArchiveSummary s = checked_summary(file);
      json e = {{"id", file.string()},
                {"path", file.string()},
                {"createdAt", mtime_iso(file)},
                {"sizeBytes", fs::file_size(file, fe)},
                {"appVersion", nullptr},
                {"preRestoreSafety", false},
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
  }
  auto when = [](const json& e) {
    return parse_iso_utc(e["createdAt"].get<std::string>()).value_or(SystemTime{});
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const json& a, const json& b) { return when(a) > when(b); });
  return json(entries);
}

BackupAnswer BackupCatalogue::inspect(const std::string& path) {
  if (path.empty()) return {400, {{"error", "Indica el archivo de respaldo."}}};
  ArchiveSummary s = checked_summary(fs::path(path));
  if (!s.manifest) return {400, {{"error", s.error ? s.error->message : "Respaldo no válido."}}};
  return {200,
          {{"createdAt", s.manifest->created_at},
           {"appVersion",
            s.manifest->app_version.empty() ? json(nullptr) : json(s.manifest->app_version)},
           {"preRestoreSafety", s.manifest->kind == BackupKind::PreRestoreSafety}}};
}
