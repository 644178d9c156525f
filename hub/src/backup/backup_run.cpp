#include "backup/backup_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <random>

#include "backup/archive_writer.h"
#include "backup/time_text.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDiskFull = "No queda espacio libre en el disco de destino.";

std::string random_suffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::to_string(gen() % 1000000000ULL);
}

// Whether files can really be created in `dir`. Permission bits alone do not tell (an
// administrator ignores them, a read-only drive does not show them), so try.
bool can_write_into(const fs::path& dir) {
  fs::path probe = dir / (".velmo-write-test-" + random_suffix());
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  std::error_code ec;
  fs::remove(probe, ec);
  return true;
}

bool looks_like_disk_full(const fs::path& dir, int sys_errno, const std::string& tool_errors) {
  if (sys_errno == ENOSPC || tool_errors.find("No space left on device") != std::string::npos) {
    return true;
  }
  std::error_code ec;
  auto space = fs::space(dir, ec);
  return !ec && space.available < (1u << 20);
}

}  // namespace

bool is_backup_file_name(const std::string& name) {
  std::string prefix = kBackupFilePrefix, suffix = kBackupFileSuffix;
  return name.size() > prefix.size() + suffix.size() &&
         name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void remove_partial_backups(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(kBackupFilePrefix, 0) == 0 && name.find(".partial") != std::string::npos) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

// After a power cut a file with a backup's name is a whole backup: what was written reaches the
// disk before the file takes its final name.
void flush_to_disk(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::optional<std::string> folder_problem(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || !dir.is_absolute()) return "Indica la ruta completa de una carpeta.";
  if (!fs::exists(dir, ec)) return "La carpeta no existe: " + dir.string();
  if (!fs::is_directory(dir, ec)) return "La ruta no es una carpeta: " + dir.string();
  if (!can_write_into(dir)) return "No se puede escribir en la carpeta: " + dir.string();
  return std::nullopt;
}

BackupOutcome make_backup(const BackupContext& ctx, const fs::path& dir, BackupKind kind) {
  std::error_code ec;
  // The default folder is the hub's own: it is made when first needed.
  if (dir == default_backup_dir(ctx.deps) && !fs::exists(dir, ec)) fs::create_directories(dir, ec);
  if (auto problem = folder_problem(dir)) return {*problem, {}};
  if (!ctx.deps.postgres_running || !ctx.deps.postgres_running()) {
    return {"PostgreSQL no está en marcha. Inicia los servicios para respaldar.", {}};
  }

  SystemTime now = std::chrono::system_clock::now();
  const std::string stamp = file_stamp_utc(now);
  fs::path final_path = dir / (kBackupFilePrefix + stamp + kBackupFileSuffix);
  for (int n = 2; fs::exists(final_path, ec); ++n) {
    final_path = dir / (kBackupFilePrefix + stamp + "-" + std::to_string(n) + kBackupFileSuffix);
  }
  fs::path partial = final_path;
  partial += ".partial";
  fs::path dump_file = final_path;
  dump_file += ".dump.partial";
  auto discard = [&] {
    std::error_code rm;
    fs::remove(dump_file, rm);
    fs::remove(partial, rm);
  };

  ctx.progress("Respaldando la base de datos…", std::nullopt);
  ProgramResult dumped = dump_database(ctx.pg, ctx.deps.pg_database, dump_file);
  if (!dumped.started || dumped.exit_code != 0) {
    ctx.log("pg_dump failed: " + dumped.errors);
    bool full = looks_like_disk_full(dir, 0, dumped.errors);
    discard();
    return {full ? kDiskFull : "No se pudo respaldar la base de datos.", {}};
  }

  BackupManifest manifest;
  manifest.created_at = iso_utc(now);
  manifest.app_version = ctx.deps.app_version;
  manifest.kind = kind;
  ctx.progress("Guardando el archivo de respaldo…", 0);
  auto written =
      write_backup_archive(partial, manifest, dump_file, ctx.deps.minio_data_dir, [&ctx](double f) {
        ctx.progress("Guardando el archivo de respaldo…", static_cast<int>(std::floor(f * 100)));
      });
  if (written) {
    ctx.log("archive failed: " + written->detail);
    bool full = looks_like_disk_full(dir, written->system_errno, written->detail);
    discard();
    return {full ? kDiskFull : written->message, {}};
  }
  fs::remove(dump_file, ec);
  flush_to_disk(partial);
  fs::rename(partial, final_path, ec);
  if (ec) {
    discard();
    return {"No se pudo guardar el archivo de respaldo.", {}};
  }
  flush_to_disk(dir);
  ctx.log("backup written: " + final_path.string());
  return {{}, final_path};
}
