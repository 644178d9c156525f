#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Writes the whole content to the file. A new file is created readable and writable by its owner
// only (it holds secrets); an existing one is truncated and keeps its permissions. Throws
// std::system_error on the first failure.
void write_private_file(const std::filesystem::path& path, std::string_view content);

// Creates the file with the whole content, readable and writable by its owner only. Answers
// false, and changes nothing, when the path exists already. Where the file system allows it,
// another process sees either no file or all of it (the content is written beside it first and
// then put in place); where it does not (FAT and exFAT refuse links), the file is created
// exclusively and written in place, so readers must hold the lock that its writer holds. Throws
// std::system_error on any other failure, leaving nothing behind.
bool create_private_file(const std::filesystem::path& path, std::string_view content);

// The whole of a regular file, of at most `limit` bytes. Anything else (a folder, a device, a
// pipe) or a longer file is a failure: a link to a device would otherwise be read for ever.
// Throws std::system_error.
std::string read_small_file(const std::filesystem::path& path, std::size_t limit);

// Appends to an existing file, which keeps its permissions; a file removed meanwhile is not
// created again. Throws std::system_error.
void append_to_file(const std::filesystem::path& path, std::string_view tail);

// An exclusive lock on a lock file, held until the object goes. Another holder, in this process
// or another, waits for it. The lock file is created when missing and is left in place.
class FileLock {
 public:
  // Throws std::system_error when the lock file cannot be opened or locked.
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::intptr_t handle_;  // a file descriptor on POSIX, a HANDLE on Windows
};

}  // namespace platform
