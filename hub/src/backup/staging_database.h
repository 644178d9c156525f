#pragma once
// The database a restore loads the backup's dump into before it takes the live one's place: made
// like the live database, loaded by a role of its own without rights beyond it, then handed over
// to the web application's login, which has no superuser rights. Before it is handed over, the
// copy is checked for what the application never makes (staged_database_check.h).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "backup/backup_context.h"
#include "backup/restore_journal.h"

// Whether the disk of the live database has room for a second copy of it (its size, a tenth more,
// and a margin for the live database meanwhile); nothing when it has, else the Spanish refusal.
std::optional<std::string> staging_space_problem(const BackupContext& ctx);

struct StagingFailure {
  int status = 500;     // 400 when the backup itself is refused
  std::string message;  // Spanish, for the person
};

// Creates `plan.restorer_role` and `plan.incoming_db` and loads `dump_file` into it. Nothing on
// success, else why not. What was made is named in the journal, so the caller's undo removes it.
// `dump_ready`, when given, is waited for between the making of the database and the load: the
// dump may still be on its way out of the backup; false there ends the load. `loaded` is told
// once pg_restore has loaded the whole dump, before the copy is checked.
std::optional<StagingFailure> load_staging_database(const BackupContext& ctx,
                                                    const RestorePlan& plan,
                                                    const std::optional<DatabaseShape>& shape,
                                                    const std::filesystem::path& dump_file,
                                                    const std::function<bool()>& dump_ready = {},
                                                    const std::function<void()>& loaded = {});
