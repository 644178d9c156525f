#include "backup/placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "backup/disk.h"

namespace fs = std::filesystem;

namespace {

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

}  // namespace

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

std::optional<std::string> folder_problem(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || !dir.is_absolute()) return "Indica la ruta completa de una carpeta.";
  if (!fs::exists(dir, ec)) return "La carpeta no existe: " + dir.string();
  if (!fs::is_directory(dir, ec)) return "La ruta no es una carpeta: " + dir.string();
  if (!can_write_into(dir)) return "No se puede escribir en la carpeta: " + dir.string();
  return std::nullopt;
}
