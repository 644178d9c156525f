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

std::optional<std::string> give_backup_name(int dir_fd, const std::string& from_name,
                                            const std::string& base, int& sys) {
  for (int n = 1; n < 1000; ++n) {
    std::string name = base + (n == 1 ? "" : "-" + std::to_string(n)) + kBackupFileSuffix;
    int err = rename_no_replace(dir_fd, from_name, dir_fd, name);
    if (err == 0) return name;
    if (err != EEXIST) {
      sys = err;
      return std::nullopt;
    }
  }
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
