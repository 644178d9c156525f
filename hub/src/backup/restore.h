#pragma once
// Restoring a backup: the file is unpacked and checked, the dump loaded into a new database, then
// the new database and the unpacked objects take the place of the current ones. A restore that
// cannot finish leaves the restaurant's data as it was. A small journal in the data folder,
// written and flushed before each step, lets the next start finish or undo a restore that was
// cut short by a kill or a power cut: once the database swap has committed it is finished,
// before that it is undone, so the person sees the old data or the new, never a mix.

#include <filesystem>
#include <functional>

#include "backup/backup_context.h"

// Restores `archive`; a safety copy of the current data is made first unless skipped. Runs under
// the service's operation lock. Given `tidy_up`, the removal of the replaced data (a whole
// database and object store, which takes long on a large installation) is left there for the
// caller to run after answering, still under the lock; otherwise it is done before returning.
BackupAnswer restore_backup(const BackupContext& ctx, const std::filesystem::path& archive,
                            bool skip_safety_snapshot, std::function<void()>* tidy_up = nullptr);

enum class RecoveryResult {
  Nothing,   // no restore was cut short
  Undone,    // the restore was undone: the data is the old one
  Finished,  // the restore was finished: the data is the restored one
  Pending,   // PostgreSQL is needed to go on; try again once it runs
  // The journal could not be used: connections are allowed again, the leftovers that are safe to
  // remove are gone, and the journal is kept aside; a person should check the data.
  Rejected,
};

// The message the backup status shows after a journal was rejected.
inline constexpr const char* kRejectedJournal =
    "Una restauración anterior quedó a medias y su registro está dañado, así que no se pudo "
    "terminar ni deshacer. La base de datos vuelve a aceptar conexiones; revisa que los datos "
    "estén completos o restaura un respaldo.";

// Finishes or undoes a restore cut short, from its journal. Runs before any other backup or
// restore, under the service's operation lock.
RecoveryResult recover_interrupted_restore(const BackupContext& ctx);

// Lets the live database take connections again when nothing should be keeping them out (no
// restore under way); what every start does. False when PostgreSQL could not be reached.
bool reopen_live_database(const BackupContext& ctx);
