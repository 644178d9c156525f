#include "backup/backup_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "backup/archive_writer.h"
#include "backup/disk.h"
#include "backup/placement.h"
#include "backup/time_text.h"

namespace fs = std::filesystem;

void remove_backup_work_folders(const fs::path& data_home) {
  std::error_code ec;
  for (fs::directory_iterator it(data_home, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(kWorkFolderPrefix, 0) == 0) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
}

BackupOutcome make_backup(const BackupContext& ctx, const fs::path& dir, BackupKind kind) {
  std::error_code ec;
  // The default folder is the hub's own: it is made when first needed.
  if (dir == default_backup_dir(ctx.deps) && !fs::exists(dir, ec)) fs::create_directories(dir, ec);
  if (auto problem = folder_problem(dir)) return {*problem, {}};
  if (!ctx.deps.postgres_running || !ctx.deps.postgres_running()) {
    return {"PostgreSQL no está en marcha. Inicia los servicios para respaldar.", {}};
  }

  // The dump and the archive take shape in a folder of the hub's own, made afresh: a chosen
  // folder may be one where other accounts can create names, and a link planted at a name the
  // hub is about to write would send the dump wherever it points. Only the finished, verified
  // archive goes into the chosen folder.
  const fs::path work =
      ctx.deps.data_home / (kWorkFolderPrefix + random_suffix() + random_suffix());
  if (::mkdir(work.c_str(), 0700) != 0) {
    ctx.log("cannot make the working folder " + work.string() + ": " + std::strerror(errno));
    return {"No se pudo preparar el respaldo en el disco.", {}};
  }
  struct RemoveWork {
    fs::path path;
    ~RemoveWork() {
      std::error_code rm;
      fs::remove_all(path, rm);
    }
  } remove_work{work};
  // pg_dump runs under the database's account when the hub runs as root; it writes the dump here.
  if (ctx.pg.run_as && ::chown(work.c_str(), ctx.pg.run_as->uid, ctx.pg.run_as->gid) != 0) {
    ctx.log("cannot hand the working folder to the database account: " +
            std::string(std::strerror(errno)));
    return {"No se pudo preparar el respaldo en el disco.", {}};
  }
  const fs::path partial = work / "backup.zip";
  const fs::path dump_file = work / kDumpName;

  SystemTime now = std::chrono::system_clock::now();
  ctx.progress("Respaldando la base de datos…", std::nullopt);
  ProgramResult dumped = dump_database(ctx.pg, ctx.deps.pg_database, dump_file);
  if (!dumped.started || dumped.exit_code != 0) {
    ctx.log("pg_dump failed: " + dumped.errors);
    bool full = looks_like_disk_full(ctx.deps.data_home, 0, dumped.errors);
    return {full ? kDiskFull : "No se pudo respaldar la base de datos.", {}};
  }

  BackupManifest manifest;
  manifest.created_at = iso_utc(now);
  manifest.app_version = ctx.deps.app_version;
  manifest.kind = kind;
  manifest.installation_id = ctx.installation_id;
  manifest.signing_key = ctx.signing_key;
  ctx.progress("Guardando el archivo de respaldo…", 0);
  auto written =
      write_backup_archive(partial, manifest, dump_file, ctx.deps.minio_data_dir, [&ctx](double f) {
        ctx.progress("Guardando el archivo de respaldo…", static_cast<int>(std::floor(f * 100)));
      });
  if (written) {
    ctx.log("archive failed: " + written->detail);
    bool full = looks_like_disk_full(ctx.deps.data_home, written->system_errno, written->detail);
    return {full ? kDiskFull : written->message, {}};
  }
  fs::remove(dump_file, ec);
  flush_to_disk(partial);

  int sys = 0;
  auto placed = place_archive(partial, dir, kBackupFilePrefix + file_stamp_utc(now), sys);
  if (!placed) {
    ctx.log("archive not moved into " + dir.string() + ": " + std::strerror(sys));
    return {looks_like_disk_full(dir, sys, {}) ? kDiskFull
                                               : "No se pudo guardar el archivo de respaldo.",
            {}};
  }
  flush_to_disk(dir);
  ctx.log("backup written: " + placed->string());
  return {{}, *placed};
}
