/*
 * Builds the dashboard's backup list and the inspection of one file on two CatalogueLane workers.
 * The listing lane reads only a file's manifest and keeps the fields shown; the inspecting lane
 * verifies the whole archive. Each answer is cached by path, size and modification time. list
 * queues every matching file before awaiting any answer, drops the answers of vanished files, then
 * sorts newest first. forget clears both caches.
 */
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

// Converts file clock to system clock, then to system_clock's own duration, because iso_utc takes
// a SystemTime; used only as the creation time of a file whose manifest cannot be read.
std::string mtime_iso(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  return iso_utc(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
}

}  // namespace

BackupCatalogue::BackupCatalogue()
    : listing_([](const std::string& path) {
        ListFields f;
        ArchiveSummary s = read_backup_manifest(path);
        if (s.manifest) {
          f.readable = true;
          f.created_at = s.manifest->created_at;
          f.app_version = s.manifest->app_version;
          f.kind = s.manifest->kind;
        } else {
          f.error_message = s.error ? s.error->message : "";
        }
        return f;
      }),
      inspecting_([](const std::string& path) {
        // Only what the answer needs is kept: the members go.
        ArchiveSummary s = verify_backup_archive(path);
        // Dropping the member list keeps each cached summary small, since inspect answers only
        // from the manifest's own fields.
        if (s.manifest) s.manifest->members = {};
        return s;
      }) {}

FileVersion BackupCatalogue::version_of(const fs::path& file) {
  std::error_code ec;
  FileVersion v;
  v.path = file.string();
  // Errors are ignored: file_size then gives uintmax_t(-1) and last_write_time the clock's
  // minimum, so an unreadable file still yields a key, and it is read again once its size or time
  // change.
  v.size = fs::file_size(file, ec);
  v.mtime = fs::last_write_time(file, ec);
  return v;
}

void BackupCatalogue::forget() {
  listing_.forget();
  inspecting_.forget();
}

json BackupCatalogue::list(const std::vector<fs::path>& folders) {
  struct Found {
    fs::path file;
    std::uintmax_t size;
    fs::file_time_type mtime;
    std::shared_future<ListFields> fields;
  };
  // Every file is asked for first, then the answers are awaited: the worker reads them in turn
  // while this request waits.
  std::vector<Found> found;
  std::error_code ec;
  for (const fs::path& dir : folders) {
    // A folder that cannot be opened or read is passed over silently; only regular files with a
    // backup name are queued.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& file = it->path();
      std::error_code fe;
      if (!is_backup_file_name(file.filename().string()) || !fs::is_regular_file(file, fe)) {
        continue;
      }
      FileVersion v = version_of(file);
      found.push_back({file, v.size, v.mtime, listing_.answer(v)});
    }
  }
  auto gone = [](const std::string& path) {
    std::error_code fe;
    return !fs::exists(path, fe);
  };
  // Pruned after the new requests are queued, so only paths that no longer exist on disk lose
  // their cached answers.
  listing_.drop_if(gone);
  inspecting_.drop_if(gone);
  std::vector<json> entries;
  for (const Found& f : found) {
    // Blocks until the lane has read this file; a cached answer for an unchanged file returns at
    // once.
    const ListFields& s = f.fields.get();
    json e = {{"id", f.file.string()}, {"path", f.file.string()}, {"createdAt", mtime_iso(f.mtime)},
              {"sizeBytes", f.size},   {"appVersion", nullptr},   {"preRestoreSafety", false},
              {"status", "OK"}};
    if (s.readable) {
      e["createdAt"] = s.created_at;
      if (!s.app_version.empty()) e["appVersion"] = s.app_version;
      e["preRestoreSafety"] = s.kind == BackupKind::PreRestoreSafety;
      e["kind"] = kind_name(s.kind);
    } else {
      e["status"] = "ERROR";
      e["errorMessage"] = s.error_message;
    }
    entries.push_back(std::move(e));
  }
  auto when = [](const json& e) {
    // A creation time that does not parse counts as SystemTime{}, so that entry sorts after every
    // dated one; stable_sort keeps directory order among equal times.
    return parse_iso_utc(e["createdAt"].get<std::string>()).value_or(SystemTime{});
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const json& a, const json& b) { return when(a) > when(b); });
  return json(entries);
}

BackupAnswer BackupCatalogue::inspect(const std::string& path, const std::string& signing_key) {
  if (path.empty()) return {400, {{"error", "Indica el archivo de respaldo."}}};
  // Runs on its own lane, so it never queues behind a listing.
  const ArchiveSummary s = inspecting_.answer(version_of(fs::path(path))).get();
  if (!s.manifest) return {400, {{"error", s.error ? s.error->message : "Respaldo no válido."}}};
  return {200,
          {{"createdAt", s.manifest->created_at},
           {"appVersion",
            s.manifest->app_version.empty() ? json(nullptr) : json(s.manifest->app_version)},
           {"preRestoreSafety", s.manifest->kind == BackupKind::PreRestoreSafety},
           {"madeHere",
            signature_matches(s.manifest->signature, s.manifest->content_digest, signing_key)}}};
}
