#include <sstream>

#include "backup/disk.h"
#include "backup/rehearsal.h"
#include "backup/restore.h"
#include "backup/restore_journal.h"
#include "backup/restore_swap.h"

namespace fs = std::filesystem;

namespace {

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.size() > prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> names_from(const ProgramResult& r) {
  std::vector<std::string> out;
  std::stringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// A LIKE pattern matching the names that start with `prefix`.
std::string like_prefix(const std::string& prefix) {
  std::string escaped;
  for (char c : prefix) {
    if (c == '_' || c == '%' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return quote_literal(escaped + "%");
}

// A journal that cannot be used tells nothing of how far its restore went. What is certain is
// undone: the live database takes connections again, and what only a restore makes and only an
// unfinished one leaves is removed where that is safe: the loaded copy (it exists only while the
// swap has not committed, so the live database is then the old one), its role, the unpacked
// files, and unpacked objects beside an object store folder that is there. The replaced database
// and object folder ("_old_", ".old-") may be all that is left of the data and are kept.
// False when PostgreSQL could not be reached, so it must be tried again.
bool settle_rejected_journal(const BackupContext& ctx) {
  const PgConnection& pg = ctx.pg;
  const std::string db = ctx.deps.pg_database;
  const auto& like = like_prefix;
  ProgramResult found =
      run_sql(pg, "postgres",
              "SELECT datname FROM pg_catalog.pg_database WHERE datname = " + quote_literal(db) +
                  " OR datname LIKE " + like(db + "_restore_"));
  if (!found.started || found.exit_code != 0) return false;
  bool live = false;
  std::vector<std::string> copies;
  for (const auto& name : names_from(found)) {
    if (name == db) {
      live = true;
    } else if (starts_with(name, db + "_restore_")) {
      copies.push_back(name);
    }
  }
  if (live) {
    ProgramResult opened =
        run_sql(pg, "postgres", "ALTER DATABASE " + quote_ident(db) + " ALLOW_CONNECTIONS true");
    if (opened.exit_code != 0) {
      ctx.log("restore: could not allow connections again: " + opened.errors);
      return false;
    }
    for (const auto& copy : copies) {
      ProgramResult dropped =
          run_sql(pg, "postgres", "DROP DATABASE IF EXISTS " + quote_ident(copy) + " WITH (FORCE)");
      if (dropped.exit_code != 0)
        ctx.log("restore: could not drop " + copy + ": " + dropped.errors);
    }
  }
  ProgramResult roles = run_sql(
      pg, "postgres",
      "SELECT rolname FROM pg_catalog.pg_roles WHERE rolname LIKE " + like(db + "_restorer_"));
  for (const auto& role : names_from(roles)) {
    ProgramResult dropped = run_sql(pg, "postgres", "DROP ROLE IF EXISTS " + quote_ident(role));
    if (dropped.exit_code != 0) ctx.log("restore: role " + role + " kept: " + dropped.errors);
  }
  std::error_code ec;
  for (fs::directory_iterator it(ctx.deps.data_home, ec), end; !ec && it != end; it.increment(ec)) {
    if (starts_with(it->path().filename().string(), ".restore-")) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
  const fs::path objects = normal_path(ctx.deps.minio_data_dir);
  if (!objects.empty() && present(objects)) {
    const std::string incoming = objects.filename().string() + ".restore-";
    for (fs::directory_iterator it(objects.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (starts_with(name, incoming)) {
        std::error_code rm;
        fs::remove_all(it->path(), rm);
      } else if (starts_with(name, objects.filename().string() + ".old-")) {
        ctx.log("restore: kept " + it->path().string() + " for a person to look at");
      }
    }
  }
  fs::rename(journal_path(ctx.deps), rejected_journal_path(ctx.deps), ec);
  if (ec) fs::remove(journal_path(ctx.deps), ec);
  return true;
}

}  // namespace

RecoveryResult recover_interrupted_restore(const BackupContext& ctx) {
  std::optional<RestorePlan> plan = read_journal(ctx.deps);
  if (!plan) {
    std::error_code ec;
    if (!fs::exists(journal_path(ctx.deps), ec)) return RecoveryResult::Nothing;
    ctx.log("restore journal unusable; what is certain is undone, the rest is kept as " +
            rejected_journal_path(ctx.deps).string());
    return settle_rejected_journal(ctx) ? RecoveryResult::Rejected : RecoveryResult::Pending;
  }
  Restorer r(ctx, *plan);
  ctx.log("finishing or undoing a restore cut short at step " + plan->step);
  const std::string step = plan->step;
  if (step == kUnpacking || step == kLoading) {
    return r.undo() ? RecoveryResult::Undone : RecoveryResult::Pending;
  }
  if (step == kSwappingDatabase) {
    auto swapped = r.database_swapped();
    if (!swapped) return RecoveryResult::Pending;
    if (!*swapped) return r.undo() ? RecoveryResult::Undone : RecoveryResult::Pending;
    r.record(kSwappingObjects);
  }
  if (plan->step == kSwappingObjects) {
    switch (r.swap_objects()) {
      case Restorer::ObjectSwap::Done:
        break;
      case Restorer::ObjectSwap::Undone:
        return RecoveryResult::Undone;
      case Restorer::ObjectSwap::Stuck:
        return RecoveryResult::Pending;
    }
  }
  if (plan->step == kUndoing) {
    return r.reverse_database_swap() ? RecoveryResult::Undone : RecoveryResult::Pending;
  }
  if (plan->step == kFinishing) {
    if (ctx.deps.restart_web_server) ctx.deps.restart_web_server();
    return r.finish() ? RecoveryResult::Finished : RecoveryResult::Pending;
  }
  ctx.log("restore journal names an unknown step: " + plan->step);
  return settle_rejected_journal(ctx) ? RecoveryResult::Rejected : RecoveryResult::Pending;
}

bool reopen_live_database(const BackupContext& ctx) {
  const std::string db = ctx.deps.pg_database;
  ProgramResult r = run_sql(
      ctx.pg, "postgres",
      "SELECT datallowconn FROM pg_catalog.pg_database WHERE datname = " + quote_literal(db));
  if (!r.started || r.exit_code != 0) return false;
  if (r.output.rfind("f", 0) != 0) return true;
  ctx.log("the database refused connections with no restore under way; it takes them again");
  ProgramResult opened =
      run_sql(ctx.pg, "postgres", "ALTER DATABASE " + quote_ident(db) + " ALLOW_CONNECTIONS true");
  return opened.exit_code == 0;
}

// A rehearsal never runs beside a start, so anything with its scratch names is a leftover of one
// cut short: nothing in it is the restaurant's data.
void remove_rehearsal_folders(const fs::path& data_home) {
  std::error_code ec;
  for (fs::directory_iterator it(data_home, ec), end; !ec && it != end; it.increment(ec)) {
    if (starts_with(it->path().filename().string(), kRehearsalFolderPrefix)) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
}

bool remove_rehearsal_databases(const BackupContext& ctx) {
  const std::string prefix = ctx.deps.pg_database + kRehearsalNameInfix;
  ProgramResult dbs = run_sql(
      ctx.pg, "postgres",
      "SELECT datname FROM pg_catalog.pg_database WHERE datname LIKE " + like_prefix(prefix));
  ProgramResult roles =
      run_sql(ctx.pg, "postgres",
              "SELECT rolname FROM pg_catalog.pg_roles WHERE rolname LIKE " + like_prefix(prefix));
  if (!dbs.started || dbs.exit_code != 0 || !roles.started || roles.exit_code != 0) return false;
  bool all_gone = true;
  for (const auto& name : names_from(dbs)) {
    ProgramResult dropped = run_sql(
        ctx.pg, "postgres", "DROP DATABASE IF EXISTS " + quote_ident(name) + " WITH (FORCE)");
    if (dropped.exit_code != 0) {
      ctx.log("rehearsal leftover " + name + " kept: " + dropped.errors);
      all_gone = false;
    }
  }
  for (const auto& name : names_from(roles)) {
    ProgramResult dropped = run_sql(ctx.pg, "postgres", "DROP ROLE IF EXISTS " + quote_ident(name));
    if (dropped.exit_code != 0) {
      ctx.log("rehearsal leftover role " + name + " kept: " + dropped.errors);
      all_gone = false;
    }
  }
  return all_gone;
}
