#include "backup/backup_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

#include "backup/archive_reader.h"
#include "backup/archive_writer.h"
#include "backup/disk.h"
#include "backup/phase_clock.h"
#include "backup/placement.h"
#include "backup/row_counts.h"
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

namespace {

// Room kept free beyond a backup's estimate on each disk it writes, so the database and the
// services can still write while it runs.
constexpr std::uint64_t kSpaceMargin = 16u << 20;
// The member list and the zip's records take about this much per object.
constexpr std::uint64_t kRecordBytesPerObject = 400;

std::optional<std::uint64_t> database_size(const BackupContext& ctx) {
  ProgramResult r =
      run_sql(ctx.pg, "postgres",
              "SELECT pg_catalog.pg_database_size(" + quote_literal(ctx.deps.pg_database) + ")");
  if (!r.started || r.exit_code != 0) return std::nullopt;
  try {
    return std::stoull(r.output);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct Disk {
  dev_t device = 0;
  std::uint64_t available = 0;
};

std::optional<Disk> disk_of(const fs::path& dir) {
  struct stat st;
  std::error_code ec;
  auto space = fs::space(dir, ec);
  if (ec || ::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return Disk{st.st_dev, space.available};
}

// Whether the archive fits in the destination, from the database's size (an upper bound of its
// dump) and the object store's. The dump streams from pg_dump straight into the archive, so the
// data disk is written by nothing but the database and the services themselves. Nothing when it
// fits, else the message that names the disk that is short.
std::optional<std::string> short_of_space(const BackupContext& ctx, const fs::path& dir,
                                          std::optional<std::uint64_t> db,
                                          const ObjectListing& objects) {
  auto dest_disk = disk_of(dir);
  if (!db || !dest_disk) return std::nullopt;  // the writes themselves will tell
  const std::uint64_t archive =
      *db + objects.bytes + objects.entries.size() * kRecordBytesPerObject;
  ctx.log("space: database " + std::to_string(*db) + " bytes, objects " +
          std::to_string(objects.bytes) + " bytes in " + std::to_string(objects.files) +
          " files; free " + std::to_string(dest_disk->available) + " in the destination");
  if (dest_disk->available < archive + kSpaceMargin) return std::string(kDiskFull);
  return std::nullopt;
}

// For the tests only: the dump made into a file of a working folder of the hub's own, handed to
// the test to spoil, then streamed into the archive as it now stands, so that the archive's
// checksums match the spoiled bytes.
ProgramResult dump_spoiled(const BackupContext& ctx, const std::string& snapshot_id,
                           const DumpSink& sink) {
  const fs::path work =
      ctx.deps.data_home / (kWorkFolderPrefix + random_suffix() + random_suffix());
  ProgramResult failed;
  failed.started = true;
  failed.exit_code = 1;
  if (::mkdir(work.c_str(), 0700) != 0 ||
      (ctx.pg.run_as && ::chown(work.c_str(), ctx.pg.run_as->uid, ctx.pg.run_as->gid) != 0)) {
    failed.errors = std::string("working folder: ") + std::strerror(errno);
    return failed;
  }
  struct RemoveWork {
    fs::path path;
    ~RemoveWork() {
      std::error_code rm;
      fs::remove_all(path, rm);
    }
  } remove_work{work};
  const fs::path dump_file = work / kDumpName;
  ProgramResult dumped = dump_database(ctx.pg, ctx.deps.pg_database, dump_file, snapshot_id);
  if (!dumped.started || dumped.exit_code != 0) return dumped;
  ctx.deps.spoil_dump(dump_file);
  std::ifstream in(dump_file, std::ios::binary);
  std::vector<char> buf(1 << 16);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    if (!sink(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())))) {
      failed.errors = "the archive refused the dump";
      return failed;
    }
  }
  return dumped;
}

struct Folder {
  int fd = -1;
  ~Folder() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

BackupOutcome make_backup(const BackupContext& ctx, const fs::path& dir, BackupKind kind) {
  std::error_code ec;
  // The default folder is the hub's own: it is made when first needed.
  if (dir == default_backup_dir(ctx.deps) && !fs::exists(dir, ec)) fs::create_directories(dir, ec);
  if (auto problem = folder_problem(dir)) return {*problem, {}};
  if (!ctx.deps.postgres_running || !ctx.deps.postgres_running()) {
    return {"PostgreSQL no está en marcha. Inicia los servicios para respaldar.", {}};
  }
  PhaseClock phases;
  const std::optional<std::uint64_t> db_size = database_size(ctx);
  SystemTime now = std::chrono::system_clock::now();
  ctx.progress("Respaldando la base de datos…", std::nullopt);
  // The tables' row counts are taken in the dump's own snapshot, for the restore rehearsal; a
  // backup without them is still a backup. The count runs in its own session while pg_dump runs.
  std::string count_why;
  std::unique_ptr<DumpSnapshot> snapshot =
      DumpSnapshot::open(ctx.pg, ctx.deps.pg_database, count_why);
  if (snapshot && !snapshot->start_counting(count_why)) snapshot.reset();
  const std::string snapshot_id = snapshot ? snapshot->id() : "";
  std::optional<std::vector<TableRows>> table_rows;

  // The archive is written straight into the chosen folder under a private name of its own, made
  // as a new file (never through a link, never over another file), and takes its final name only
  // once whole and flushed.
  Folder folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd < 0) {
    ctx.log("cannot open " + dir.string() + ": " + std::strerror(errno));
    return {"No se pudo guardar el archivo de respaldo.", {}};
  }
  const std::string base = kBackupFilePrefix + file_stamp_utc(now);
  const std::string partial = base + kBackupFileSuffix + ".partial-" + random_suffix();
  int fd = ::openat(folder.fd, partial.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ctx.log("cannot create " + partial + " in " + dir.string() + ": " + std::strerror(errno));
    return {"No se pudo guardar el archivo de respaldo.", {}};
  }
  std::optional<std::string> final_name;
  struct Discard {
    int dir_fd;
    const std::string& partial;
    const std::optional<std::string>& final_name;
    bool keep = false;
    ~Discard() {
      if (!keep) ::unlinkat(dir_fd, final_name ? final_name->c_str() : partial.c_str(), 0);
    }
  } discard{folder.fd, partial, final_name};

  BackupManifest manifest;
  manifest.created_at = iso_utc(now);
  manifest.app_version = ctx.deps.app_version;
  manifest.kind = kind;
  manifest.installation_id = ctx.installation_id;
  manifest.signing_key = ctx.signing_key;
  ctx.progress("Guardando el archivo de respaldo…", 0);
  // pg_dump's output goes into the archive as it comes: the dump is never stored on a disk of
  // its own, so a full data disk does not stop a backup to another one.
  DumpProducer dump = [&](const DumpSink& sink) -> std::optional<ArchiveError> {
    PhaseClock took;
    ProgramResult dumped = ctx.deps.spoil_dump
                               ? dump_spoiled(ctx, snapshot_id, sink)
                               : dump_database_to(ctx.pg, ctx.deps.pg_database, sink, snapshot_id);
    took.mark("pg_dump");
    if (snapshot) table_rows = snapshot->counts(count_why);
    snapshot.reset();
    if (!table_rows) ctx.log("the tables' rows were not counted: " + count_why);
    took.mark("row counts");
    ctx.log("database dumped: " + took.text());
    if (dumped.started && dumped.exit_code == 0) return std::nullopt;
    ctx.log("pg_dump failed: " + dumped.errors);
    return archive_error("No se pudo respaldar la base de datos.", dumped.errors);
  };
  auto written = write_backup_archive_to(
      fd, manifest, dump, db_size.value_or(0), ctx.deps.minio_data_dir,
      [&ctx](double f) {
        ctx.progress("Guardando el archivo de respaldo…", static_cast<int>(std::floor(f * 100)));
      },
      ctx.log, [&table_rows](BackupManifest& m) { m.table_rows = std::move(table_rows); },
      [&](const ObjectListing& objects) -> std::optional<ArchiveError> {
        auto short_disk = short_of_space(ctx, dir, db_size, objects);
        if (!short_disk) return std::nullopt;
        ctx.log("backup not started: " + *short_disk);
        return archive_error(*short_disk, "no room");
      });
  phases.mark("database and objects");
  // What the disk reports when the archive is flushed decides as much as the writes did: a stick
  // that loses the data says so only here.
  int sys = 0;
  if (!written && ::fsync(fd) != 0) sys = errno;
  if (!written && sys == 0) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  if (::close(fd) != 0 && sys == 0 && !written) sys = errno;
  if (!written && sys != 0) {
    written = archive_error("No se pudo escribir el archivo de respaldo.", std::strerror(sys), sys);
  }
  if (written) {
    ctx.log("archive failed: " + written->detail);
    bool full = looks_like_disk_full(dir, written->system_errno, written->detail);
    return {full ? kDiskFull : written->message, {}};
  }
  final_name = give_backup_name(folder.fd, partial, base, sys);
  if (!final_name) {
    ctx.log("archive not named in " + dir.string() + ": " + std::strerror(sys));
    return {"No se pudo guardar el archivo de respaldo.", {}};
  }
  if (::fsync(folder.fd) != 0) {
    ctx.log("the folder " + dir.string() + " could not be flushed: " + std::strerror(errno));
    return {"No se pudo escribir el archivo de respaldo.", {}};
  }
  const fs::path placed = dir / *final_name;
  phases.mark("flush");

  // Read back where it lies, from the disk rather than from memory, before it is reported good.
  ctx.progress("Verificando el archivo de respaldo…", 0);
  ArchiveSummary check = verify_backup_archive(placed, [&ctx](double f) {
    ctx.progress("Verificando el archivo de respaldo…", static_cast<int>(std::floor(f * 100)));
  });
  if (check.error) {
    ctx.log("the written backup does not read back: " + check.error->message + " " +
            check.error->detail);
    return {"El respaldo escrito no se pudo verificar; el archivo se descartó.", {}};
  }
  phases.mark("read-back");
  discard.keep = true;
  ctx.log("backup written: " + placed.string() + " (" + phases.text() + ")");
  return {{}, placed};
}
