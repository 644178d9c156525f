#include "atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fs = std::filesystem;

namespace {

void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string write_file_atomically(const fs::path& file, std::string_view content) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  fs::path tmp = file;
  tmp += ".tmp";
  // Made as a new file of our own, never through a link someone left at its name; what a write
  // cut short by a kill left there is removed first.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    remove_atomic_leftover(file);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return "cannot write " + tmp.string() + ": " + std::strerror(errno);
  const char* data = content.data();
  std::size_t left = content.size();
  int err = 0;
  while (left > 0) {
    ssize_t w = ::write(fd, data, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    data += w;
    left -= static_cast<std::size_t>(w);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0) {
    fs::remove(tmp, ec);
    return "cannot write " + tmp.string() + ": " + std::strerror(err);
  }
  fs::rename(tmp, file, ec);
  if (ec) {
    std::error_code rm;
    fs::remove(tmp, rm);
    return "cannot replace " + file.string() + ": " + ec.message();
  }
  sync_folder(file.parent_path());
  return {};
}

void remove_atomic_leftover(const fs::path& file) {
  fs::path tmp = file;
  tmp += ".tmp";
  // unlink removes a link itself, never what it points at.
  ::unlink(tmp.c_str());
}
