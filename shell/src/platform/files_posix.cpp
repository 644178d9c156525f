#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include "platform/files.h"

namespace platform {

namespace {

std::atomic<unsigned> next_draft{0};

// Writes all of the content to a new file descriptor, then closes it.
void write_all_and_close(int fd, std::string_view content) {
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category());
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) throw std::system_error(errno, std::generic_category());
}

}  // namespace

bool create_private_file(const std::filesystem::path& path, std::string_view content) {
  // A draft beside the file, put in place with link(): link never replaces an existing name, so
  // of two processes creating the same file exactly one succeeds, and neither can see the other's
  // file half written.
  std::filesystem::path draft;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    draft = path;
    draft += "." + std::to_string(::getpid()) + "." + std::to_string(next_draft++) + ".new";
    fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt > 100)) {
      throw std::system_error(errno, std::generic_category());
    }
  }
  try {
    write_all_and_close(fd, content);
  } catch (...) {
    ::unlink(draft.c_str());
    throw;
  }
  const int linked = ::link(draft.c_str(), path.c_str());
  const int error = errno;
  ::unlink(draft.c_str());
  if (linked == 0) return true;
  if (error == EEXIST) return false;
  throw std::system_error(error, std::generic_category());
}

void write_private_file(const std::filesystem::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  write_all_and_close(fd, content);
}

}  // namespace platform
