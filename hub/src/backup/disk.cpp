#include "backup/disk.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>

namespace fs = std::filesystem;

std::string random_suffix() {
  return std::to_string(randombytes_uniform(1000000000U));
}

bool looks_like_disk_full(const fs::path& dir, int sys_errno, const std::string& detail) {
  if (sys_errno == ENOSPC || detail.find("No space left on device") != std::string::npos) {
    return true;
  }
  std::error_code ec;
  auto space = fs::space(dir, ec);
  return !ec && space.available < (1u << 20);
}

// After a power cut a file with a backup's name is a whole backup: what was written reaches the
// disk before the file takes its final name.
bool flush_to_disk(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok;
}

fs::path normal_path(const fs::path& p) {
  fs::path n = p.lexically_normal();
  while (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}
