/*
 * Builds the row-count query, parses its answer, and keeps one libpq session that exports a
 * snapshot for pg_dump. open connects, starts a read-only repeatable-read transaction and exports
 * its snapshot. start_counting sends the count query without waiting, so the counting runs in the
 * same snapshot while pg_dump reads it. counts collects the answer and commits. Calls must come in
 * that order: counts before start_counting answers "not counting".
 */
#include "backup/row_counts.h"

#include <nlohmann/json.hpp>

using json = nlohmann::json;

// coalesce gives '[]' for a database with no tables. Kinds 'r' and 'p' are ordinary and
// partitioned tables. Each count comes back as a bigint JSON number.
std::string row_count_query() {
  // query_to_xml runs the count of each table inside this one statement, so one round trip
  // counts them all. Temporary tables are no one's data; an extension's tables come with it.
  return R"sql(
SELECT coalesce(pg_catalog.json_agg(pg_catalog.json_build_array(n.nspname, c.relname,
  (pg_catalog.xpath('/row/n/text()', pg_catalog.query_to_xml(pg_catalog.format(
     'SELECT count(*) AS n FROM %I.%I', n.nspname, c.relname), false, true, '')))[1]::text::bigint)
  ORDER BY n.nspname, c.relname), '[]')
  FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
 WHERE c.relkind IN ('r', 'p') AND c.relpersistence <> 't'
   AND n.nspname NOT IN ('pg_catalog', 'information_schema')
   AND n.nspname NOT LIKE 'pg\_toast%' AND n.nspname NOT LIKE 'pg\_temp%'
   AND NOT EXISTS (SELECT FROM pg_catalog.pg_depend d
                    WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass
                      AND d.objid = c.oid AND d.deptype = 'e')
)sql";
}

// With exceptions off, text that is not JSON parses to a discarded value, which is not an array,
// so the answer is nothing. One malformed entry rejects the whole answer.
std::optional<std::vector<TableRows>> parse_row_counts(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (!j.is_array()) return std::nullopt;
  std::vector<TableRows> out;
  for (const auto& t : j) {
    if (!t.is_array() || t.size() != 3 || !t[0].is_string() || !t[1].is_string() ||
        !t[2].is_number_unsigned()) {
      return std::nullopt;
    }
    out.push_back({t[0].get<std::string>(), t[1].get<std::string>(), t[2].get<std::uint64_t>()});
  }
  return out;
}

namespace {

// libpq messages end in a newline; trimming it keeps the text on one log line.
std::string error_of(PGconn* conn) {
  std::string e = PQerrorMessage(conn);
  while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
  return e;
}

// Frees the result whenever it leaves scope, on every early return.
struct Result {
  PGresult* r;
  ~Result() { PQclear(r); }
};

}  // namespace

std::unique_ptr<DumpSnapshot> DumpSnapshot::open(const PgConnection& pg,
                                                 const std::string& database, std::string& why) {
  const std::string port = std::to_string(pg.port);
  // The password goes only into this connection's parameters: no environment, no file.
  const char* keys[] = {"host",
                        "port",
                        "user",
                        "password",
                        "dbname",
                        "sslmode",
                        "connect_timeout",
                        "application_name",
                        "passfile",
                        nullptr};
  const char* values[] = {
      "127.0.0.1", port.c_str(), pg.user.c_str(),    pg.password.c_str(), database.c_str(),
      "disable",   "10",         "velmo-hub-backup", "/nonexistent",      nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  // The connection is wrapped before its status is checked, so the destructor calls PQfinish on a
  // failed connection too.
  std::unique_ptr<DumpSnapshot> out(new DumpSnapshot(conn));
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
    why = conn == nullptr ? "out of memory" : error_of(conn);
    return nullptr;
  }
  // Repeatable read holds one snapshot for the whole transaction; that is the snapshot exported
  // below.
  Result begun{PQexec(conn, "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY")};
  if (PQresultStatus(begun.r) != PGRES_COMMAND_OK) {
    why = error_of(conn);
    return nullptr;
  }
  // An exported snapshot can be used only while this transaction stays open, so this object must
  // outlive the pg_dump that uses id().
  Result exported{PQexec(conn, "SELECT pg_catalog.pg_export_snapshot()")};
  if (PQresultStatus(exported.r) != PGRES_TUPLES_OK || PQntuples(exported.r) != 1) {
    why = error_of(conn);
    return nullptr;
  }
  out->id_ = PQgetvalue(exported.r, 0, 0);
  return out;
}

DumpSnapshot::~DumpSnapshot() {
  if (conn_ != nullptr) PQfinish(conn_);
}

bool DumpSnapshot::start_counting(std::string& why) {
  if (PQsendQuery(conn_, row_count_query().c_str()) != 1) {
    why = error_of(conn_);
    return false;
  }
  counting_ = true;
  return true;
}

std::optional<std::vector<TableRows>> DumpSnapshot::counts(std::string& why) {
  if (!counting_) {
    why = "not counting";
    return std::nullopt;
  }
  // Cleared first, so a second call fails instead of reading again.
  counting_ = false;
  std::optional<std::vector<TableRows>> out;
  bool first = true;
  // Every result must be drained before the connection takes another command. Only the first is
  // read; the rest are only freed.
  while (PGresult* r = PQgetResult(conn_)) {
    Result held{r};
    if (!first) continue;
    first = false;
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) {
      why = error_of(conn_);
      continue;
    }
    out = parse_row_counts(PQgetvalue(r, 0, 0));
    if (!out) why = "unexpected row count answer";
  }
  // Commits even when counting failed, which ends the transaction and releases the snapshot; its
  // result is not checked.
  Result ended{PQexec(conn_, "COMMIT")};
  return out;
}
