#pragma once
// Keeping the logs the hub writes (its own, PostgreSQL's and MinIO's) bounded on a machine that
// runs for years: once a log passes its size it becomes "<name>.1", older generations move up to
// "<name>.N" and the oldest goes, and a new file starts. The switch is a rename, so a line written
// at that moment lands in one file or the other, never nowhere.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>

struct LogLimits {
  std::uintmax_t max_bytes = 16u << 20;
  int generations = 3;  // kept besides the current file
};

// Renames `file` to "<file>.1" after moving the older generations up; the current file is then
// absent until its writer makes it again. False when a rename failed.
bool shift_log_generations(const std::filesystem::path& file, const LogLimits& limits = {});
// Rotates `file` when it has reached its size; for a log a child process opens when it starts.
bool rotate_log_if_large(const std::filesystem::path& file, const LogLimits& limits = {});
// For a log the hub itself appends to through `out`: when it has reached its size, it is closed,
// rotated and opened afresh. Answers the stream to go on with (null when it cannot be reopened).
std::FILE* rotate_open_log(std::FILE* out, const std::filesystem::path& file,
                           const LogLimits& limits = {});
// For a log a running child writes through the hub (its output read from a pipe): appends
// `text` to `file` and rotates it once it has reached its size. Writers of the same file from
// several threads take turns, so a rotation never cuts a chunk in two. False when the text could
// not be written (it is dropped then: a child must never wait on its log).
bool append_to_rotated_log(const std::filesystem::path& file, std::string_view text,
                           const LogLimits& limits = {});
