/*
 * Decides whether a restored copy of a database may replace the live one, and whether a role could
 * act beyond its own database. It runs one catalog query in the staged copy, as the superuser of
 * `pg`. The query returns a JSON array of [kind, name] pairs, which are grouped by kind into one
 * Spanish refusal that names at most a few objects per kind. The role check runs in the `postgres`
 * database and treats any failure or unclear answer as the unsafe case.
 */
#include "backup/staged_database_check.h"

#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "backup/untrusted_text.h"

using json = nlohmann::json;

namespace {

// Objects made after initdb (object identifiers from 16384 on) are the dump's; members of an
// extension come from this machine's own PostgreSQL installation, not from the file.
std::string findings_query(const std::string& loader) {
  // Rules named `_RETURN` are left out because they are how views are stored. Settings are flagged
  // when they are attached to the current database or to the `loader` role. When nothing is found,
  // json_agg returns NULL, so coalesce makes the answer an empty array rather than an empty
  // result.
  return R"sql(
WITH members AS (SELECT classid, objid FROM pg_catalog.pg_depend WHERE deptype = 'e'),
found AS (
  SELECT 'definer' AS kind, p.oid::pg_catalog.regprocedure::text AS name
    FROM pg_catalog.pg_proc p
   WHERE p.oid >= 16384 AND p.prosecdef AND (p.tableoid, p.oid) NOT IN (SELECT * FROM members)
  UNION ALL
  SELECT 'language', p.oid::pg_catalog.regprocedure::text || ' (' || l.lanname || ')'
    FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_language l ON l.oid = p.prolang
   WHERE p.oid >= 16384 AND l.lanname NOT IN ('sql', 'plpgsql')
     AND (p.tableoid, p.oid) NOT IN (SELECT * FROM members)
  UNION ALL
  SELECT 'rule', r.rulename::text || ' (' || r.ev_class::pg_catalog.regclass::text || ')'
    FROM pg_catalog.pg_rewrite r
   WHERE r.oid >= 16384 AND r.rulename <> '_RETURN'
  UNION ALL
  SELECT 'setting', pg_catalog.array_to_string(s.setconfig, ', ')
    FROM pg_catalog.pg_db_role_setting s
   WHERE s.setdatabase = (SELECT oid FROM pg_catalog.pg_database
                           WHERE datname = pg_catalog.current_database())
      OR s.setrole = (SELECT oid FROM pg_catalog.pg_roles WHERE rolname = )sql" +
         quote_literal(loader) + R"sql()
)
SELECT coalesce(pg_catalog.json_agg(pg_catalog.json_build_array(kind, name) ORDER BY kind, name),
                '[]') FROM found
)sql";
}

// The most names listed per kind. For example, seven definer functions show five names followed by
// "y 2 más".
constexpr std::size_t kNamesShown = 5;

}  // namespace

// `failed` is cleared on entry and set only when the query fails or its output is not a JSON
// array. Every other path leaves it false.
std::optional<std::string> staged_database_refusal(const PgConnection& pg,
                                                   const std::string& database,
                                                   const std::string& loader, bool& failed) {
  failed = false;
  ProgramResult r = run_sql(pg, database, findings_query(loader));
  // Parsing with exceptions off yields a discarded value on bad JSON, and a non-zero exit yields
  // null. Neither is an array, so both end up in the `failed` branch.
  json found = r.exit_code == 0 ? json::parse(r.output, nullptr, false) : json();
  if (!found.is_array()) {
    failed = true;
    return std::nullopt;
  }
  if (found.empty()) return std::nullopt;

  std::map<std::string, std::vector<std::string>> by_kind;
  for (const auto& item : found) {
    // Items of the wrong shape are skipped. A non-string name is still counted, as an empty
    // string. Names come from the dump, so they are escaped and cut to 120 bytes.
    if (!item.is_array() || item.size() != 2 || !item[0].is_string()) continue;
    by_kind[item[0].get<std::string>()].push_back(
        item[1].is_string() ? printable(item[1].get<std::string>(), 120) : std::string());
  }
  // The order of this list fixes the order of kinds in the message. A kind that is not listed here
  // is never shown.
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"definer", "funciones SECURITY DEFINER"},
      {"language", "funciones en lenguajes distintos de SQL y PL/pgSQL"},
      {"rule", "reglas"},
      {"setting", "ajustes propios de la base de datos o de un rol"},
  };
  std::string list;
  for (const auto& [kind, label] : labels) {
    auto it = by_kind.find(kind);
    if (it == by_kind.end()) continue;
    std::string names;
    for (std::size_t i = 0; i < it->second.size() && i < kNamesShown; ++i) {
      names += (i == 0 ? "" : ", ") + it->second[i];
    }
    if (it->second.size() > kNamesShown) {
      names += " y " + std::to_string(it->second.size() - kNamesShown) + " más";
    }
    // Kinds are joined with "; ", for example "reglas (r1 (t)); ajustes propios ...
    // (search_path=x)".
    list += (list.empty() ? "" : "; ") + label + " (" + names + ")";
  }
  return "El respaldo contiene elementos que Velmo Hub no crea, por lo que no se restauró: " +
         list + ". Los datos actuales no se modificaron.";
}

// The count is 1 only when the role exists and is not a member, directly or through other roles,
// of a superuser or of the three server file and program roles. Because a role counts as a member
// of itself, a role that is itself a superuser also matches.
bool role_reaches_beyond_its_database(const PgConnection& pg, const std::string& role) {
  ProgramResult r = run_sql(
      pg, "postgres",
      "SELECT count(*) FROM pg_catalog.pg_roles r WHERE r.rolname = " + quote_literal(role) +
          " AND NOT EXISTS (SELECT FROM pg_catalog.pg_roles s WHERE (s.rolsuper OR s.rolname IN "
          "('pg_execute_server_program', 'pg_read_server_files', 'pg_write_server_files')) AND "
          "pg_catalog.pg_has_role(r.oid, s.oid, 'MEMBER'))");
  // A missing role gives "0\n" and a failed query gives a non-zero exit. Both answer true.
  return r.exit_code != 0 || r.output != "1\n";
}
