#pragma once
// The row count of every table of a database, as a backup records it and a restore rehearsal
// checks it. A backup counts in the very snapshot its dump is taken from: a session of its own
// opens a read-only transaction, hands its snapshot to pg_dump and counts meanwhile, so that the
// counts match the dump exactly while the restaurant keeps writing.

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/manifest.h"
#include "backup/pg_tools.h"

// One query that reads every table of the database to its end and answers a JSON array of
// [schema, table, rows]; the tables of PostgreSQL itself and of extensions are left out.
std::string row_count_query();
// The answer of row_count_query; nothing when it is not one.
std::optional<std::vector<TableRows>> parse_row_counts(const std::string& text);

class DumpSnapshot {
 public:
  // Nothing, with `why` set, when PostgreSQL cannot be reached or refuses the transaction.
  static std::unique_ptr<DumpSnapshot> open(const PgConnection& pg, const std::string& database,
                                            std::string& why);
  ~DumpSnapshot();
  DumpSnapshot(const DumpSnapshot&) = delete;
  DumpSnapshot& operator=(const DumpSnapshot&) = delete;

  // The snapshot's name, for pg_dump's --snapshot.
  const std::string& id() const { return id_; }
  // Starts counting in the snapshot; the server works while the dump runs.
  bool start_counting(std::string& why);
  // Waits for the counts and ends the transaction.
  std::optional<std::vector<TableRows>> counts(std::string& why);

 private:
  explicit DumpSnapshot(PGconn* conn) : conn_(conn) {}
  PGconn* conn_;
  std::string id_;
  bool counting_ = false;
};
