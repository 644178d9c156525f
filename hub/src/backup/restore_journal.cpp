/*
 * Keeps the restore journal as indented JSON in the data folder. write_journal stores every field
 * of a plan atomically, and remove_journal deletes the file, ignoring errors. read_journal parses
 * the file back and answers nothing unless each required key is there with its type and every name
 * sits where a restore of this installation puts it.
 */
#include "backup/restore_journal.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "atomic_file.h"
#include "backup/disk.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

fs::path journal_path(const BackupDeps& deps) {
  return deps.data_home / "restore-journal.json";
}

// The keys here must match those read_journal looks up; the answer is write_file_atomically's
// error text, empty on success.
std::string write_journal(const BackupDeps& deps, const RestorePlan& p) {
  json j = {{"step", p.step},
            {"database", p.database},
            {"incomingDatabase", p.incoming_db},
            {"outgoingDatabase", p.outgoing_db},
            {"restorerRole", p.restorer_role},
            {"replacesDatabase", p.replaces_database},
            {"work", p.work.string()},
            {"objects", p.objects.string()},
            {"incomingObjects", p.incoming_objects.string()},
            {"outgoingObjects", p.outgoing_objects.string()},
            {"hadObjects", p.had_objects}};
  return write_file_atomically(journal_path(deps), j.dump(2) + "\n");
}

std::optional<RestorePlan> read_journal(const BackupDeps& deps) {
  std::ifstream in(journal_path(deps), std::ios::binary);
  if (!in) return std::nullopt;
  // Parsing without exceptions turns malformed text into a discarded value, which fails the object
  // check below.
  json j = json::parse(in, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  RestorePlan p;
  try {
    p.step = j.at("step").get<std::string>();
    p.database = j.at("database").get<std::string>();
    p.incoming_db = j.at("incomingDatabase").get<std::string>();
    p.outgoing_db = j.at("outgoingDatabase").get<std::string>();
    // restorerRole and hadObjects may be missing (empty, false); any other key missing or of the
    // wrong type throws and answers nothing.
    p.restorer_role = j.value("restorerRole", std::string());
    p.replaces_database = j.at("replacesDatabase").get<bool>();
    p.work = j.at("work").get<std::string>();
    p.objects = j.at("objects").get<std::string>();
    p.incoming_objects = j.at("incomingObjects").get<std::string>();
    p.outgoing_objects = j.at("outgoingObjects").get<std::string>();
    p.had_objects = j.value("hadObjects", false);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  // The name must be strictly longer than the prefix: with database "shop", "shop_restore_" fails
  // and "shop_restore_1" passes.
  auto starts = [](const std::string& s, const std::string& prefix) {
    return s.size() > prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
  };
  // Paths are compared as folders, whatever their spelling ("a/b/" is "a/b").
  auto beside = [&](const fs::path& p2, const fs::path& base, const std::string& tag) {
    const fs::path n = normal_path(p2), b = normal_path(base);
    return n.parent_path() == b.parent_path() &&
           starts(n.filename().string(), b.filename().string() + tag);
  };
  // For database "shop", incoming must be "shop_restore_…", outgoing "shop_old_…", and work a
  // ".restore-…" folder directly in data_home. Objects must equal the configured store folder, and
  // the object paths beside it are checked only when that folder is set.
  bool sound = p.database == deps.pg_database && starts(p.incoming_db, p.database + "_restore_") &&
               starts(p.outgoing_db, p.database + "_old_") &&
               (p.restorer_role.empty() || starts(p.restorer_role, p.database + "_restorer_")) &&
               normal_path(p.work).parent_path() == normal_path(deps.data_home) &&
               starts(normal_path(p.work).filename().string(), ".restore-") &&
               normal_path(p.objects) == normal_path(deps.minio_data_dir) &&
               (p.objects.empty() || (beside(p.incoming_objects, p.objects, ".restore-") &&
                                      beside(p.outgoing_objects, p.objects, ".old-")));
  if (!sound) return std::nullopt;
  return p;
}

void remove_journal(const BackupDeps& deps) {
  std::error_code ec;
  fs::remove(journal_path(deps), ec);
}

fs::path rejected_journal_path(const BackupDeps& deps) {
  return deps.data_home / "restore-journal.rejected.json";
}
