/*
 * Finds this installation's automatic backups in a folder, picks the ones past the keep count and
 * deletes them. own_automatic_backups reads the manifest of each file with a backup name and keeps
 * the automatic ones whose owner matches. backups_to_prune orders them by the moment and sequence
 * number that backup_name_time parses from their names, newest first, and returns all beyond the
 * kept ones. apply_retention removes those, except the verified backup, and logs each removal that
 * succeeded. A file whose name does not parse is never returned for removal.
 */
#include "backup/retention.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "backup/archive_reader.h"
#include "backup/backup_run.h"

namespace fs = std::filesystem;

std::optional<std::pair<SystemTime, int>> backup_name_time(const std::string& name) {
  if (!is_backup_file_name(name)) return std::nullopt;
  std::string prefix = kBackupFilePrefix, suffix = kBackupFileSuffix;
  std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // "YYYYMMDDTHHMMSSZ", optionally "-n"
  if (stamp.size() < 16 || stamp[8] != 'T' || stamp[15] != 'Z') return std::nullopt;
  // A name with no "-n" suffix counts as the first of its second, so "…Z" (n 1) sorts below "…Z-2"
  // (n 2).
  int n = 1;
  if (stamp.size() > 16) {
    // The suffix is '-' followed by one to five digits: size 17 is a bare '-', and more than 22
    // characters would mean more than five digits.
    if (stamp[16] != '-' || stamp.size() == 17 || stamp.size() > 22) return std::nullopt;
    n = 0;
    for (std::size_t i = 17; i < stamp.size(); ++i) {
      if (stamp[i] < '0' || stamp[i] > '9') return std::nullopt;
      n = n * 10 + (stamp[i] - '0');
    }
  }
  auto digits = [&](std::size_t from, std::size_t count, int& out) {
    out = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (stamp[i] < '0' || stamp[i] > '9') return false;
      out = out * 10 + (stamp[i] - '0');
    }
    return true;
  };
  std::tm t{};
  int year, month, day, hour, minute, second;
  if (!digits(0, 4, year) || !digits(4, 2, month) || !digits(6, 2, day) || !digits(9, 2, hour) ||
      !digits(11, 2, minute) || !digits(13, 2, second)) {
    return std::nullopt;
  }
  // The day is checked only against 31 and the second may be 60; timegm folds any overflow
  // forward, so February 31 of a common year becomes March 3.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm reads the fields as UTC, matching the 'Z' in the name.
  return std::make_pair(std::chrono::system_clock::from_time_t(timegm(&t)), n);
}

std::vector<fs::path> backups_to_prune(std::vector<fs::path> automatic, int keep,
                                       const fs::path& just_made) {
  // Only files whose names carry their time take part; the one just made is kept apart.
  std::vector<std::pair<std::pair<SystemTime, int>, fs::path>> dated;
  for (auto& p : automatic) {
    // Leaving the new backup out of the list means it can never be among those returned.
    if (!just_made.empty() && p == just_made) continue;
    if (auto t = backup_name_time(p.filename().string())) dated.emplace_back(*t, std::move(p));
  }
  // Newest first: by time, then by the larger sequence number within the same second.
  std::sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  // At least one backup is kept, and the new one takes one of the places. With keep 3 and a new
  // backup, 2 others stay, so of 5 older ones the entries at indices 2 to 4 go; keep 0 acts as 1.
  std::size_t others_kept = static_cast<std::size_t>(std::max(keep, 1));
  if (!just_made.empty()) --others_kept;
  std::vector<fs::path> out;
  for (std::size_t i = others_kept; i < dated.size(); ++i) out.push_back(dated[i].second);
  return out;
}

std::vector<fs::path> own_automatic_backups(const fs::path& dir, const RetentionScope& scope) {
  std::vector<fs::path> automatic;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (!is_backup_file_name(it->path().filename().string()) ||
        !fs::is_regular_file(it->path(), fe)) {
      continue;
    }
    ArchiveSummary s = read_backup_manifest(it->path());
    if (!s.manifest || s.manifest->kind != BackupKind::Automatic) continue;
    const std::string& owner = s.manifest->installation_id;
    // A backup without an owner is ours only in the default folder; with an owner it must equal
    // our own identifier, which must not be empty.
    bool ours = owner.empty() ? scope.default_folder
                              : !scope.installation_id.empty() && owner == scope.installation_id;
    if (ours) automatic.push_back(it->path());
  }
  return automatic;
}

void apply_retention(const fs::path& dir, int keep, const fs::path& just_made,
                     const RetentionScope& scope,
                     const std::function<void(const std::string&)>& log, const fs::path& verified) {
  for (const fs::path& old : backups_to_prune(own_automatic_backups(dir, scope), keep, just_made)) {
    // The newest backup known to restore stays, however many newer ones there are: the newer
    // ones have not been proven yet.
    std::error_code same;
    // fs::equivalent compares the files themselves, so another spelling of the verified path still
    // matches.
    if (!verified.empty() && fs::equivalent(old, verified, same)) continue;
    std::error_code rm;
    fs::remove(old, rm);
    // A removal that fails is not logged and the file stays.
    if (!rm) log("old automatic backup removed: " + old.string());
  }
}
