#include "backup/rehearsal.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "backup/archive_reader.h"
#include "backup/backup_run.h"
#include "backup/disk.h"
#include "backup/row_counts.h"
#include "backup/staging_database.h"
#include "backup/time_text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Room kept free on the data disk beyond the unpacked backup, so the live data can still grow.
constexpr std::uint64_t kFolderMargin = 256u << 20;

// A message of the restore's, as a reason that fits into a sentence.
std::string as_reason(std::string text) {
  const std::string unchanged = " Los datos actuales no se modificaron.";
  if (text.size() > unchanged.size() &&
      text.compare(text.size() - unchanged.size(), unchanged.size(), unchanged) == 0) {
    text.erase(text.size() - unchanged.size());
  }
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text.empty() ? "motivo desconocido" : text;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string qualified(const TableRows& t) {
  return t.schema == "public" ? t.table : t.schema + "." + t.table;
}

// Compares the copy's row counts with the backup's; the Spanish reason of the first difference.
std::optional<std::string> count_difference(const std::vector<TableRows>& recorded,
                                            const std::vector<TableRows>& found) {
  std::map<std::pair<std::string, std::string>, std::uint64_t> in_copy;
  for (const auto& t : found) in_copy[{t.schema, t.table}] = t.rows;
  for (const auto& t : recorded) {
    auto it = in_copy.find({t.schema, t.table});
    if (it == in_copy.end()) {
      return "a la copia restaurada le falta la tabla " + qualified(t);
    }
    if (it->second != t.rows) {
      return "la tabla " + qualified(t) + " de la copia restaurada tiene " +
             std::to_string(it->second) + " filas y el respaldo registró " + std::to_string(t.rows);
    }
    in_copy.erase(it);
  }
  if (!in_copy.empty()) {
    return "la copia restaurada tiene la tabla " +
           qualified({in_copy.begin()->first.first, in_copy.begin()->first.second, 0}) +
           ", que el respaldo no registró";
  }
  return std::nullopt;
}

// The scratch copies of one rehearsal; whatever happens, they go when it ends.
struct Scratch {
  const BackupContext& ctx;
  std::string database;
  fs::path folder;
  ~Scratch() {
    const auto start = Clock::now();
    ProgramResult dropped =
        run_sql(ctx.pg, "postgres",
                std::vector<std::string>{
                    "DROP DATABASE IF EXISTS " + quote_ident(database) + " WITH (FORCE)",
                    "DROP ROLE IF EXISTS " + quote_ident(database)});
    if (dropped.exit_code != 0) {
      ctx.log("rehearsal: scratch database " + database +
              " left for the next start: " + dropped.errors);
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    ctx.log(
        "rehearsal: scratch copies removed after " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()) +
        " ms");
  }
};

}  // namespace

std::optional<fs::path> newest_own_automatic_backup(const fs::path& dir,
                                                    const RetentionScope& scope) {
  std::optional<fs::path> newest;
  std::optional<std::pair<SystemTime, int>> newest_time;
  for (fs::path& p : own_automatic_backups(dir, scope)) {
    auto t = backup_name_time(p.filename().string());
    if (t && (!newest_time || *t > *newest_time)) {
      newest_time = t;
      newest = std::move(p);
    }
  }
  return newest;
}

RehearsalOutcome rehearse_backup(const BackupContext& ctx, const fs::path& archive,
                                 std::chrono::milliseconds limit) {
  using Result = RehearsalOutcome::Result;
  const BackupDeps& deps = ctx.deps;
  const auto deadline = Clock::now() + limit;
  // Each phase's time goes to the log, so that a slow rehearsal shows where its time went.
  auto phase_start = Clock::now();
  auto step = [&deps, &ctx, &phase_start](std::string_view name) {
    const auto now = Clock::now();
    ctx.log("rehearsal: " + std::string(name) + " after " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - phase_start).count()) +
            " ms");
    phase_start = now;
    if (deps.on_rehearsal_step) deps.on_rehearsal_step(name);
  };
  auto remaining = [&deadline] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(1));
  };
  const std::string too_long =
      "la prueba no terminó en el tiempo previsto de " +
      std::to_string(std::chrono::duration_cast<std::chrono::minutes>(limit).count()) + " minutos";

  ArchiveSummary summary = read_backup_manifest(archive);
  if (!summary.manifest) return {Result::Failed, as_reason(summary.error->message)};
  if (!deps.postgres_running || !deps.postgres_running()) {
    return {Result::Skipped, "PostgreSQL no está en marcha"};
  }

  // Room first: the unpacked backup (about the size of the file, which is stored uncompressed)
  // on the data disk, and a second copy of the database on the database's disk.
  std::error_code ec;
  const std::uint64_t unpacked = fs::file_size(archive, ec);
  auto space = fs::space(deps.data_home, ec);
  if (!ec && space.available < unpacked + kFolderMargin) {
    ctx.log("rehearsal skipped: the data disk has " + std::to_string(space.available) +
            " bytes free, the unpacked backup needs " + std::to_string(unpacked + kFolderMargin));
    return {Result::Skipped, "no hay espacio libre suficiente en el disco de los datos"};
  }
  if (staging_space_problem(ctx)) {
    return {Result::Skipped, "no hay espacio libre suficiente en el disco de la base de datos"};
  }

  // The tools run at the lowest priority and within what is left of the time limit.
  PgConnection quiet = ctx.pg;
  quiet.low_priority = true;
  BackupContext scratch_ctx{deps,           quiet, ctx.progress, ctx.log, ctx.installation_id,
                            ctx.signing_key};

  const std::string stamp =
      lower(file_stamp_utc(std::chrono::system_clock::now())) + random_suffix();
  Scratch scratch{ctx, deps.pg_database + kRehearsalNameInfix + stamp,
                  normal_path(deps.data_home) / (kRehearsalFolderPrefix + stamp)};
  if (!fs::create_directory(scratch.folder, ec) || ec) {
    return {Result::Skipped, "no se pudo preparar la carpeta de la prueba en el disco"};
  }
  step("folder-made");

  // 1. Unpacked and checked as a restore does it: sizes and checksums of every member.
  const fs::path dump_file = scratch.folder / kDumpName;
  auto extracted =
      extract_backup_archive(archive, dump_file, scratch.folder / "objects", Progress{});
  if (extracted) {
    ctx.log("rehearsal: unpacking failed: " + extracted->detail);
    if (looks_like_disk_full(deps.data_home, extracted->system_errno, extracted->detail)) {
      return {Result::Skipped, "no hay espacio libre suficiente en el disco de los datos"};
    }
    return {Result::Failed, as_reason(extracted->message)};
  }
  if (Clock::now() >= deadline) return {Result::Failed, too_long};
  step("unpacked");
  if (quiet.run_as && (::chown(scratch.folder.c_str(), quiet.run_as->uid, quiet.run_as->gid) != 0 ||
                       ::chown(dump_file.c_str(), quiet.run_as->uid, quiet.run_as->gid) != 0)) {
    return {Result::Skipped, "no se pudo preparar la carpeta de la prueba en el disco"};
  }

  // 2. Loaded by a role of its own into a database shaped like the live one, with the restore's
  // inspection of what the copy holds.
  bool lookup_failed = false;
  std::optional<DatabaseShape> shape = database_shape(ctx.pg, deps.pg_database, lookup_failed);
  if (lookup_failed) return {Result::Skipped, "no se pudo consultar la base de datos actual"};
  RestorePlan plan;
  plan.database = deps.pg_database;
  plan.incoming_db = scratch.database;
  plan.restorer_role = scratch.database;
  quiet.dump_limit = remaining();
  step("loading");
  if (auto failed = load_staging_database(scratch_ctx, plan, shape, dump_file)) {
    if (Clock::now() >= deadline) return {Result::Failed, too_long};
    if (failed->status == 400) return {Result::Failed, as_reason(failed->message)};
    return {Result::Failed, "la base de datos del respaldo no se pudo cargar por completo"};
  }
  step("loaded");
  fs::remove(dump_file, ec);

  // 3. Every table read to its end, with the rows the backup recorded.
  quiet.statement_limit = remaining();
  ProgramResult counted = run_sql(quiet, scratch.database, row_count_query());
  std::optional<std::vector<TableRows>> found =
      counted.exit_code == 0 ? parse_row_counts(counted.output) : std::nullopt;
  if (!found) {
    if (Clock::now() >= deadline) return {Result::Failed, too_long};
    ctx.log("rehearsal: the tables could not be read: " + counted.errors);
    return {Result::Failed, "no se pudieron leer todas las tablas de la copia restaurada"};
  }
  if (summary.manifest->table_rows) {
    if (auto differs = count_difference(*summary.manifest->table_rows, *found)) {
      return {Result::Failed, *differs};
    }
  } else {
    ctx.log("rehearsal: the backup records no row counts; they are not compared");
  }

  step("counted");
  // 4. The copy's pages and indexes checked by PostgreSQL's own checker, where it has one.
  if (fs::exists(quiet.bin_dir / "pg_amcheck", ec)) {
    quiet.statement_limit = remaining();
    ProgramResult checked = check_database(quiet, scratch.database);
    if (checked.exit_code != 0) {
      if (checked.errors.find("amcheck") != std::string::npos &&
          checked.errors.find("is not available") != std::string::npos) {
        ctx.log("rehearsal: the amcheck extension is not installed; the pages are not checked");
      } else {
        if (Clock::now() >= deadline) return {Result::Failed, too_long};
        ctx.log("rehearsal: pg_amcheck: " + checked.output + checked.errors);
        return {Result::Failed, "pg_amcheck encontró daños en la copia restaurada"};
      }
    }
  }
  step("checked");
  ctx.log("rehearsal passed: " + archive.string());
  return {Result::Passed, {}};
}
