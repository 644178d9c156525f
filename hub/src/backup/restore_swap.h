#pragma once
// The work of a restore on the database and the folders: the journal's steps, the swap of the
// databases and of the object store's folder, and the undo or finish of either. Shared by the
// restore itself and by the recovery after a restart.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup/backup_context.h"
#include "backup/restore_journal.h"

class Restorer {
 public:
  Restorer(const BackupContext& ctx, RestorePlan& plan) : ctx_(ctx), plan_(plan) {}

  // Reached a named point: for the tests that end the hub there.
  void reached(const char* point) const;
  // Writes the journal for `step`; false when it could not be written.
  bool record(const char* step);
  // Statements of the swap, under a lock wait and a run time limit.
  ProgramResult swap_sql(std::vector<std::string> statements) const;
  std::optional<std::set<std::string>> databases() const;
  bool drop(const std::string& name) const;
  bool drop_role(const std::string& name) const;
  bool allow_connections() const;
  bool rename_databases(const std::string& renames, const std::string& busy_db) const;
  std::string swap_in_statement() const;
  std::string swap_back_statement() const;
  std::optional<bool> database_swapped() const;
  bool move_objects_in();
  void put_objects_back();
  void remove_folders();
  bool undo();
  bool finish();
  enum class ObjectSwap { Done, Undone, Stuck };
  // `stopped`: the object store was stopped already.
  ObjectSwap swap_objects(bool stopped = false);
  bool reverse_database_swap();

 private:
  const BackupContext& ctx_;
  RestorePlan& plan_;
};

// Whether `p` names something that exists.
bool present(const std::filesystem::path& p);
