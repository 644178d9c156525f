#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "test_seams.h"

namespace platform {

namespace {

std::atomic<unsigned> next_draft{0};
std::atomic<bool> links_refused{false};

std::system_error error_of(int error) {
  return std::system_error(error, std::generic_category());
}

// Writes all of the content to a new file descriptor, then closes it.
void write_all_and_close(int fd, std::string_view content) {
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw error_of(error);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) throw error_of(errno);
}

int link_file(const char* from, const char* to) {
  if (links_refused) {
    errno = EPERM;
    return -1;
  }
  return ::link(from, to);
}

// FAT, exFAT and some network file systems have no hard links and say so with one of these.
bool links_unsupported(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
}

// The fallback where links are refused: an exclusive create, then the content in place. A write
// that fails removes the file again, which no one else can have opened for writing.
bool create_in_place(const std::filesystem::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw error_of(errno);
  }
  try {
    write_all_and_close(fd, content);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
  return true;
}

int open_patiently(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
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
    if (fd < 0 && (errno != EEXIST || attempt > 100)) throw error_of(errno);
  }
  try {
    write_all_and_close(fd, content);
  } catch (...) {
    ::unlink(draft.c_str());
    throw;
  }
  const int linked = link_file(draft.c_str(), path.c_str());
  const int error = errno;
  ::unlink(draft.c_str());
  if (linked == 0) return true;
  if (error == EEXIST) return false;
  if (links_unsupported(error)) return create_in_place(path, content);
  throw error_of(error);
}

void write_private_file(const std::filesystem::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw error_of(errno);
  write_all_and_close(fd, content);
}

std::string read_small_file(const std::filesystem::path& path, std::size_t limit) {
  // Without blocking: opening a named pipe would otherwise wait for a writer.
  const int fd = open_patiently(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw error_of(errno);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw error_of(errno);
  if (S_ISDIR(info.st_mode)) throw error_of(EISDIR);
  if (!S_ISREG(info.st_mode)) throw error_of(EINVAL);
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw error_of(errno);
    }
    if (got == 0) return content;
    if (content.size() + static_cast<std::size_t>(got) > limit) throw error_of(EFBIG);
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

void append_to_file(const std::filesystem::path& path, std::string_view tail) {
  const int fd = open_patiently(path, O_WRONLY | O_APPEND | O_NOCTTY);
  if (fd < 0) throw error_of(errno);
  write_all_and_close(fd, tail);
}

FileLock::FileLock(const std::filesystem::path& path) : handle_(-1) {
  // Read-only is enough for flock, and lets another account's shell lock the same file.
  const int fd = open_patiently(path, O_RDONLY | O_CREAT | O_NOCTTY, 0644);
  if (fd < 0) throw error_of(errno);
  // flock, not fcntl: its lock belongs to the open file, so two threads of one process exclude
  // each other as two processes do, and it is dropped with the descriptor if the process dies.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd);
    throw error_of(error);
  }
  handle_ = fd;
}

FileLock::~FileLock() {
  ::close(static_cast<int>(handle_));  // closing the descriptor drops the lock
}

void set_links_refused(bool refused) {
  links_refused = refused;
}

}  // namespace platform
