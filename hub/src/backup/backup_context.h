#pragma once
// What the parts of the backup service share: the answer of an operation that can fail, and the
// tools a backup or restore works with (the hub's settings, the database connection, progress and
// log).

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "backup/backup_deps.h"
#include "backup/pg_tools.h"

// An HTTP status and its JSON body.
struct BackupAnswer {
  int status = 200;
  nlohmann::json body;
};

struct BackupContext {
  const BackupDeps& deps;
  const PgConnection& pg;
  // The phase shown in the status, with a percentage when one is known.
  std::function<void(const std::string& phase, std::optional<int> percent)> progress;
  std::function<void(const std::string& line)> log;
  // This installation's identifier, written into every backup it makes.
  std::string installation_id;
  // The key that signs this installation's backups (hexadecimal); empty when it could not be
  // kept, and the backups are then unsigned.
  std::string signing_key;
};

// The hub's own backup folder: the default for automatic backups, and where safety copies go.
inline std::filesystem::path default_backup_dir(const BackupDeps& deps) {
  return deps.data_home / "backups";
}
