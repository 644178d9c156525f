#include "backup/restore_swap.h"

#include <sstream>
#include <thread>

#include "backup/disk.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool present(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

// Reached a named point: for the tests that end the hub there.
void Restorer::reached(const char* point) const {
  if (ctx_.deps.on_restore_step) ctx_.deps.on_restore_step(point);
}

bool Restorer::record(const char* step) {
  // The folder swap begins after this step is written; what it starts from is kept with it.
  if (std::string(step) == kSwappingObjects) plan_.had_objects = present(plan_.objects);
  plan_.step = step;
  std::string error = write_journal(ctx_.deps, plan_);
  if (!error.empty()) ctx_.log("restore: " + error);
  reached(step);
  return error.empty();
}

// Statements of the swap wait at most this long for a lock and run at most this long, so a
// session that holds the database cannot hold the restore.
ProgramResult Restorer::swap_sql(std::vector<std::string> statements) const {
  statements.insert(statements.begin(),
                    {"SET lock_timeout = '10s'", "SET statement_timeout = '60s'"});
  return run_sql(ctx_.pg, "postgres", statements);
}

// The names among the restore's databases that exist; nothing when PostgreSQL cannot say.
std::optional<std::set<std::string>> Restorer::databases() const {
  ProgramResult r =
      run_sql(ctx_.pg, "postgres",
              "SELECT datname FROM pg_catalog.pg_database WHERE datname IN (" +
                  quote_literal(plan_.database) + ", " + quote_literal(plan_.incoming_db) + ", " +
                  quote_literal(plan_.outgoing_db) + ")");
  if (!r.started || r.exit_code != 0) return std::nullopt;
  std::set<std::string> names;
  std::stringstream lines(r.output);
  for (std::string name; std::getline(lines, name);) {
    if (!name.empty()) names.insert(name);
  }
  return names;
}

bool Restorer::drop(const std::string& name) const {
  ProgramResult r = run_sql(ctx_.pg, "postgres",
                            "DROP DATABASE IF EXISTS " + quote_ident(name) + " WITH (FORCE)");
  if (r.exit_code != 0) ctx_.log("could not drop database " + name + ": " + r.errors);
  return r.exit_code == 0;
}

bool Restorer::drop_role(const std::string& name) const {
  ProgramResult r = run_sql(ctx_.pg, "postgres", "DROP ROLE IF EXISTS " + quote_ident(name));
  if (r.exit_code != 0) ctx_.log("could not drop role " + name + ": " + r.errors);
  return r.exit_code == 0;
}

bool Restorer::allow_connections() const {
  ProgramResult r =
      swap_sql({"ALTER DATABASE " + quote_ident(plan_.database) + " ALLOW_CONNECTIONS true"});
  if (r.exit_code != 0) ctx_.log("restore: could not allow connections again: " + r.errors);
  return r.exit_code == 0;
}

// Renames need the database free: those connected are ended (and waited for), then the renames
// run in one transaction. A connection slipping in between makes the attempt fail harmlessly,
// and it is tried again.
bool Restorer::rename_databases(const std::string& renames, const std::string& busy_db) const {
  std::vector<std::string> steps = {
      "SELECT pg_catalog.pg_terminate_backend(pid, 5000) FROM pg_catalog.pg_stat_activity "
      "WHERE datname = " +
          quote_literal(busy_db) + " AND pid <> pg_catalog.pg_backend_pid()",
      renames};
  for (int attempt = 0; attempt < 20; ++attempt) {
    ProgramResult r = swap_sql(steps);
    if (r.exit_code == 0) return true;
    ctx_.log("restore: swap attempt failed: " + r.errors);
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::string Restorer::swap_in_statement() const {
  const std::string q_db = quote_ident(plan_.database), q_in = quote_ident(plan_.incoming_db),
                    q_out = quote_ident(plan_.outgoing_db);
  return plan_.replaces_database ? "ALTER DATABASE " + q_db + " RENAME TO " + q_out +
                                       "; ALTER DATABASE " + q_in + " RENAME TO " + q_db
                                 : "ALTER DATABASE " + q_in + " RENAME TO " + q_db;
}

std::string Restorer::swap_back_statement() const {
  const std::string q_db = quote_ident(plan_.database), q_in = quote_ident(plan_.incoming_db),
                    q_out = quote_ident(plan_.outgoing_db);
  return plan_.replaces_database ? "ALTER DATABASE " + q_db + " RENAME TO " + q_in +
                                       "; ALTER DATABASE " + q_out + " RENAME TO " + q_db
                                 : "ALTER DATABASE " + q_db + " RENAME TO " + q_in;
}

// Whether the swap of the databases has committed, from what PostgreSQL holds; nothing when it
// cannot say.
std::optional<bool> Restorer::database_swapped() const {
  auto names = databases();
  if (!names) return std::nullopt;
  if (names->count(plan_.incoming_db) != 0) return false;
  return plan_.replaces_database ? names->count(plan_.outgoing_db) != 0
                                 : names->count(plan_.database) != 0;
}

// Moves the unpacked objects into the object store's place, from wherever an earlier attempt
// stopped. False when they are gone before they could be moved in.
bool Restorer::move_objects_in() {
  if (plan_.objects.empty()) return true;
  // Without the unpacked folder the swap is either done already or cannot be done.
  if (!present(plan_.incoming_objects)) {
    return present(plan_.objects) && (!plan_.had_objects || present(plan_.outgoing_objects));
  }
  std::error_code ec;
  if (present(plan_.objects)) {
    fs::path away = plan_.outgoing_objects;
    // The object store may have made itself a new folder since the first half of an earlier
    // attempt: it is set aside, never deleted.
    if (present(away)) away += "-later";
    fs::rename(plan_.objects, away, ec);
    if (ec) {
      ctx_.log("restore: could not move the object store's folder away: " + ec.message());
      return false;
    }
  }
  reached("objects-moved-out");
  fs::rename(plan_.incoming_objects, plan_.objects, ec);
  if (ec) {
    ctx_.log("restore: could not move the restored objects in: " + ec.message());
    return false;
  }
  flush_to_disk(plan_.objects.parent_path());
  return true;
}

// Puts the object store's own folder back when a swap stopped halfway.
void Restorer::put_objects_back() {
  if (plan_.objects.empty()) return;
  std::error_code ec;
  if (!present(plan_.objects) && present(plan_.outgoing_objects)) {
    fs::rename(plan_.outgoing_objects, plan_.objects, ec);
    if (ec) ctx_.log("restore: could not put the object store's folder back: " + ec.message());
  }
}

void Restorer::remove_folders() {
  std::error_code ec;
  fs::remove_all(plan_.work, ec);
  if (!plan_.objects.empty()) {
    fs::remove_all(plan_.incoming_objects, ec);
    if (present(plan_.objects)) fs::remove_all(plan_.outgoing_objects, ec);
  }
}

// Undoes a restore whose database swap has not committed (or has been reversed): the live data
// stays as it was. False when PostgreSQL could not be reached, so it must be tried again.
bool Restorer::undo() {
  put_objects_back();
  remove_folders();
  bool done = true;
  if (plan_.step != kUnpacking) {
    if (plan_.replaces_database) done = allow_connections() && done;
    done = drop(plan_.incoming_db) && done;
    // The role that loaded the dump owns the restored copy, so it can only go after it.
    if (!plan_.restorer_role.empty()) done = drop_role(plan_.restorer_role) && done;
  }
  if (done) remove_journal(ctx_.deps);
  return done;
}

// Finishes a restore whose data is in place: the replaced data goes.
bool Restorer::finish() {
  bool done = true;
  if (plan_.replaces_database) done = drop(plan_.outgoing_db);
  done = allow_connections() && done;
  if (!plan_.restorer_role.empty()) done = drop_role(plan_.restorer_role) && done;
  remove_folders();
  if (done) remove_journal(ctx_.deps);
  return done;
}

// Swaps the object store's folder with MinIO stopped; after that the restore is finished.
// When the restored objects cannot be moved in, the database swap is reversed.
Restorer::ObjectSwap Restorer::swap_objects(bool stopped) {
  bool moved = true;
  if (!plan_.objects.empty()) {
    if (!stopped && ctx_.deps.stop_object_store) ctx_.deps.stop_object_store();
    moved = move_objects_in();
    if (!moved) put_objects_back();
    if (ctx_.deps.start_object_store) ctx_.deps.start_object_store();
  }
  if (moved) {
    record(kFinishing);
    return ObjectSwap::Done;
  }
  record(kUndoing);
  return reverse_database_swap() ? ObjectSwap::Undone : ObjectSwap::Stuck;
}

bool Restorer::reverse_database_swap() {
  auto swapped = database_swapped();
  if (!swapped) return false;
  if (*swapped && !rename_databases(swap_back_statement(), plan_.database)) return false;
  return undo();
}
