#include "backup/retention.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "backup/archive_reader.h"
#include "backup/backup_run.h"
#include "backup/time_text.h"

namespace fs = std::filesystem;

void apply_retention(const fs::path& dir, int keep,
                     const std::function<void(const std::string&)>& log) {
  std::vector<std::pair<SystemTime, fs::path>> automatic;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_backup_file_name(it->path().filename().string())) continue;
    ArchiveSummary s = read_backup_manifest(it->path());
    if (s.manifest && s.manifest->kind == BackupKind::Automatic) {
      automatic.emplace_back(parse_iso_utc(s.manifest->created_at).value_or(SystemTime{}),
                             it->path());
    }
  }
  std::sort(automatic.begin(), automatic.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  for (std::size_t i = static_cast<std::size_t>(std::max(keep, 1)); i < automatic.size(); ++i) {
    std::error_code rm;
    fs::remove(automatic[i].second, rm);
    log("old automatic backup removed: " + automatic[i].second.string());
  }
}
