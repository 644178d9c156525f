/*
 * Keeps the rehearsal record in memory and on disk as JSON. `note` updates the latest entry and
 * the single entry per path, `find` and `newest_verified` answer lookups, and `drop_missing`
 * prunes entries whose files are gone. Loading a missing or malformed file yields an empty record.
 * Saving writes the same keys back atomically, with empty strings stored as null, so a later load
 * reads them back as empty.
 */
#include "backup/rehearsal_record.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "atomic_file.h"
#include "backup/time_text.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Answers an empty string when the key is missing or not a string; a stored null therefore reads
// back as empty.
std::string text_of(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json text_or_null(const std::string& s) {
  return s.empty() ? json(nullptr) : json(s);
}

}  // namespace

void RehearsalRecord::note(const std::string& path, const std::string& created_at, bool passed,
                           const std::string& reason, const std::string& ran_at) {
  // A reason is kept only for a failure; a pass always stores an empty error message.
  latest = Latest{path, created_at, passed, passed ? std::string() : reason, ran_at};
  auto it = std::find_if(files.begin(), files.end(),
                         [&](const RehearsedFile& f) { return f.path == path; });
  // One entry per path: a new path is appended, an existing one overwritten, created_at included,
  // so a different backup saved under an old name replaces the old entry.
  if (it == files.end()) it = files.insert(files.end(), RehearsedFile{path, {}, {}, {}});
  it->created_at = created_at;
  // A file that no longer restores loses its earlier proof.
  it->verified_at = passed ? ran_at : std::string();
  it->verify_error = passed ? std::string() : reason;
}

const RehearsedFile* RehearsalRecord::find(const std::string& path,
                                           const std::string& created_at) const {
  // Both must match: a file replaced under the same name, with another manifest time, is not
  // found.
  for (const auto& f : files) {
    if (f.path == path && f.created_at == created_at) return &f;
  }
  return nullptr;
}

std::optional<fs::path> RehearsalRecord::newest_verified() const {
  const RehearsedFile* newest = nullptr;
  std::optional<SystemTime> newest_time;
  for (const auto& f : files) {
    std::error_code ec;
    if (f.verified_at.empty() || !fs::exists(f.path, ec)) continue;
    // Entries whose `created_at` does not parse are skipped; with equal times the earlier entry in
    // the list stays, because the comparison is strict.
    auto t = parse_iso_utc(f.created_at);
    if (t && (!newest_time || *t > *newest_time)) {
      newest_time = t;
      newest = &f;
    }
  }
  if (newest == nullptr) return std::nullopt;
  return fs::path(newest->path);
}

void RehearsalRecord::drop_missing() {
  files.erase(std::remove_if(files.begin(), files.end(),
                             [](const RehearsedFile& f) {
                               std::error_code ec;
                               return !fs::exists(f.path, ec);
                             }),
              files.end());
}

json RehearsalRecord::status_json() const {
  // Null when no rehearsal has been noted or loaded.
  if (!latest) return nullptr;
  return {{"backupCreatedAt", latest->backup_created_at},
          {"status", latest->passed ? "OK" : "ERROR"},
          {"errorMessage",
           latest->passed
               ? json(nullptr)
               : json(latest->error_message.empty() ? json(nullptr) : json(latest->error_message))},
          {"ranAt", latest->ran_at}};
}

RehearsalRecord load_rehearsal_record(const fs::path& file) {
  RehearsalRecord r;
  std::ifstream in(file, std::ios::binary);
  if (!in) return r;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, unparsable text gives a discarded value, which is not an object,
  // so the empty record is returned.
  json j = json::parse(text.str(), nullptr, false);
  if (!j.is_object()) return r;
  if (j.contains("latest") && j["latest"].is_object()) {
    const json& l = j["latest"];
    r.latest = RehearsalRecord::Latest{text_of(l, "path"), text_of(l, "backupCreatedAt"),
                                       text_of(l, "status") == "OK", text_of(l, "errorMessage"),
                                       text_of(l, "ranAt")};
  }
  if (j.contains("files") && j["files"].is_array()) {
    for (const json& f : j["files"]) {
      // Entries without a path are dropped, since `note` and `find` key on it.
      if (!f.is_object() || text_of(f, "path").empty()) continue;
      r.files.push_back({text_of(f, "path"), text_of(f, "createdAt"), text_of(f, "verifiedAt"),
                         text_of(f, "verifyError")});
    }
  }
  return r;
}

bool save_rehearsal_record(const fs::path& file, const RehearsalRecord& r) {
  json j = {{"latest", nullptr}, {"files", json::array()}};
  if (r.latest) {
    j["latest"] = {{"path", r.latest->path},
                   {"backupCreatedAt", r.latest->backup_created_at},
                   {"status", r.latest->passed ? "OK" : "ERROR"},
                   {"errorMessage", text_or_null(r.latest->error_message)},
                   {"ranAt", r.latest->ran_at}};
  }
  for (const auto& f : r.files) {
    j["files"].push_back({{"path", f.path},
                          {"createdAt", f.created_at},
                          {"verifiedAt", text_or_null(f.verified_at)},
                          {"verifyError", text_or_null(f.verify_error)}});
  }
  // True only when write_file_atomically answers an empty string.
  return write_file_atomically(file, j.dump(2) + "\n").empty();
}
