/*
 * Reads and writes the backup settings file as one JSON object. Loading starts from the defaults
 * and replaces a field only when the file holds it with the right type and a usable value, so a
 * damaged or partial file still gives working settings. Saving writes every field back through
 * write_file_atomically.
 */
#include "backup/backup_settings.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "atomic_file.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

BackupSettings load_backup_settings(const fs::path& file, const fs::path& default_dest) {
  BackupSettings s;
  s.dest_dir = default_dest;
  std::ifstream in(file, std::ios::binary);
  // A file that is missing or cannot be opened gives the defaults, with `default_dest` as the
  // folder.
  if (!in) return s;
  std::stringstream text;
  text << in.rdbuf();
  // Parsed without exceptions: malformed text gives a discarded value, which falls back to the
  // defaults below.
  json j = json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return s;
  // An empty destDir keeps the default folder.
  if (j.contains("destDir") && j["destDir"].is_string() &&
      !j["destDir"].get<std::string>().empty()) {
    s.dest_dir = j["destDir"].get<std::string>();
  }
  // Only a positive whole number replaces the default; 0, -3 or 2.5 leave it at kDefaultRetention.
  if (j.contains("retention") && j["retention"].is_number_integer() &&
      j["retention"].get<int>() > 0) {
    s.retention = j["retention"].get<int>();
  }
  if (j.contains("dailyAt") && j["dailyAt"].is_string()) {
    // A time parse_daily_time cannot read leaves the default.
    if (auto t = parse_daily_time(j["dailyAt"].get<std::string>())) s.daily_at = *t;
  }
  if (j.contains("lastRun") && j["lastRun"].is_object()) {
    const json& r = j["lastRun"];
    LastRun run;
    // A lastRun without a status reads as a failed run.
    run.status = r.value("status", "ERROR");
    if (r.contains("errorMessage") && r["errorMessage"].is_string()) {
      run.error_message = r["errorMessage"].get<std::string>();
    }
    run.finished_at = r.value("finishedAt", "");
    run.automatic = r.value("automatic", false);
    s.last_run = run;
  }
  // Absent fields read as empty strings, which mean "never" for both.
  s.last_automatic_at = j.value("lastAutomaticAt", "");
  s.schedule_since = j.value("scheduleSince", "");
  return s;
}

bool save_backup_settings(const fs::path& file, const BackupSettings& s) {
  json j = {{"destDir", s.dest_dir.string()},
            {"retention", s.retention},
            {"dailyAt", format_daily_time(s.daily_at)},
            {"lastAutomaticAt", s.last_automatic_at},
            {"scheduleSince", s.schedule_since}};
  if (s.last_run) {
    j["lastRun"] = {
        {"status", s.last_run->status},
        {"errorMessage",
         s.last_run->error_message.empty() ? json(nullptr) : json(s.last_run->error_message)},
        {"finishedAt", s.last_run->finished_at},
        {"automatic", s.last_run->automatic}};
  }
  // Success is taken to be an empty result from write_file_atomically.
  return write_file_atomically(file, j.dump(2) + "\n").empty();
}
