#include "backup/backup_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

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

// Creates `name` in the folder `dir_fd` as a new file of our own (never through a link, never
// over an existing file) and copies `from` into it.
bool copy_as_new_file(const fs::path& from, int dir_fd, const std::string& name, int& sys) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    sys = errno;
    return false;
  }
  int out =
      ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    sys = errno;
    ::close(in);
    return false;
  }
  std::vector<char> buf(1 << 20);
  bool ok = true;
  for (;;) {
    ssize_t got = ::read(in, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    for (ssize_t done = 0; done < got;) {
      ssize_t wrote = ::write(out, buf.data() + done, static_cast<std::size_t>(got - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        ok = false;
        break;
      }
      done += wrote;
    }
    if (!ok) break;
  }
  if (!ok) sys = errno != 0 ? errno : EIO;
  ok = ok && ::fsync(out) == 0;
  ok = ::close(out) == 0 && ok;
  ::close(in);
  if (!ok) ::unlinkat(dir_fd, name.c_str(), 0);
  return ok;
}

// Gives `name` in `dir_fd` to the file `from_name` of `from_fd`, unless the name is taken: a name
// that exists (a file, a link, anything) is never replaced. EEXIST tells the caller to try the
// next name.
int rename_no_replace(int from_fd, const std::string& from_name, int dir_fd,
                      const std::string& name) {
  if (::renameat2(from_fd, from_name.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL) return errno;
  // File systems without that flag (FAT drives) have no links either: reserve the name as a new
  // empty file of our own, then rename over it.
  int fd =
      ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  if (::renameat(from_fd, from_name.c_str(), dir_fd, name.c_str()) == 0) return 0;
  int err = errno;
  ::unlinkat(dir_fd, name.c_str(), 0);
  return err;
}

// Moves the finished archive into `dir` under the first free name "<base>.zip", "<base>-2.zip",
// ...: by a rename when both lie on one file system, else by a copy under a name of our own that
// is then renamed. Answers the final path.
std::optional<fs::path> place_archive(const fs::path& archive, const fs::path& dir,
                                      const std::string& base, int& sys) {
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int from_fd = ::open(archive.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct Close {
    int a, b;
    ~Close() {
      if (a >= 0) ::close(a);
      if (b >= 0) ::close(b);
    }
  } close_both{dir_fd, from_fd};
  if (dir_fd < 0 || from_fd < 0) {
    sys = errno;
    return std::nullopt;
  }
  std::string from_name = archive.filename().string();
  bool copied = false;
  for (int n = 1; n < 1000; ++n) {
    std::string name = base + (n == 1 ? "" : "-" + std::to_string(n)) + kBackupFileSuffix;
    int err = rename_no_replace(from_fd, from_name, dir_fd, name);
    if (err == EXDEV && !copied) {
      // Another drive: the copy is made inside the destination under a partial name first.
      std::string copy_name = base + kBackupFileSuffix + ".partial-" + random_suffix();
      if (!copy_as_new_file(archive, dir_fd, copy_name, sys)) return std::nullopt;
      ::close(from_fd);
      close_both.b = -1;
      from_fd = dir_fd;
      from_name = copy_name;
      copied = true;
      err = rename_no_replace(from_fd, from_name, dir_fd, name);
    }
    if (err == 0) return dir / name;
    if (err != EEXIST) {
      sys = err;
      if (copied) ::unlinkat(dir_fd, from_name.c_str(), 0);
      return std::nullopt;
    }
  }
  if (copied) ::unlinkat(dir_fd, from_name.c_str(), 0);
  sys = EEXIST;
  return std::nullopt;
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

void remove_backup_work_folders(const fs::path& data_home) {
  std::error_code ec;
  for (fs::directory_iterator it(data_home, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(kWorkFolderPrefix, 0) == 0) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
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
