#pragma once
// What a restored copy may hold before it takes the live database's place. The restaurant's
// application makes tables, views, sequences, and functions in SQL or PL/pgSQL; a backup holding
// what it never makes (functions that run with their owner's rights, functions in other
// languages, rewrite rules that silently turn one statement into another, settings that take
// effect on every later session) was not made by it, and is refused.

#include <optional>
#include <string>

#include "backup/pg_tools.h"

// Looks into `database` (the staged copy, loaded by `loader`) as the superuser of `pg`. The
// Spanish reason to refuse it, naming what was found; nothing when it holds none of it. `failed`
// is set when the copy could not be inspected.
std::optional<std::string> staged_database_refusal(const PgConnection& pg,
                                                   const std::string& database,
                                                   const std::string& loader, bool& failed);

// Whether `role` may act as a superuser (is one, or is a member of one, or of a role that reaches
// the server's programs or files); true too when it does not exist or PostgreSQL cannot say, so
// that a restore never hands a copy to such a role.
bool role_reaches_beyond_its_database(const PgConnection& pg, const std::string& role);
