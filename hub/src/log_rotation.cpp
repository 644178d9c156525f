#include "log_rotation.h"

#include <mutex>
#include <string>

namespace fs = std::filesystem;

namespace {

fs::path generation(const fs::path& file, int n) {
  fs::path p = file;
  p += "." + std::to_string(n);
  return p;
}

}  // namespace

bool shift_log_generations(const fs::path& file, const LogLimits& limits) {
  std::error_code ec;
  if (limits.generations < 1) return fs::remove(file, ec), !ec;
  fs::remove(generation(file, limits.generations), ec);
  bool ok = true;
  for (int n = limits.generations - 1; n >= 1; --n) {
    if (!fs::exists(generation(file, n), ec)) continue;
    fs::rename(generation(file, n), generation(file, n + 1), ec);
    ok = ok && !ec;
  }
  fs::rename(file, generation(file, 1), ec);
  return ok && !ec;
}

bool rotate_log_if_large(const fs::path& file, const LogLimits& limits) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec || size < limits.max_bytes) return false;
  return shift_log_generations(file, limits);
}

std::FILE* rotate_open_log(std::FILE* out, const fs::path& file, const LogLimits& limits) {
  if (out == nullptr) return out;
  long at = std::ftell(out);
  if (at < 0 || static_cast<std::uintmax_t>(at) < limits.max_bytes) return out;
  std::fflush(out);
  std::fclose(out);
  shift_log_generations(file, limits);
  // Close-on-exec, as the log it replaces: no child keeps it open.
  return std::fopen(file.c_str(), "ae");
}

bool append_to_rotated_log(const fs::path& file, std::string_view text, const LogLimits& limits) {
  // One lock for every such log: the writers are few and each chunk is small.
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  // Rotated before the write that finds it full, so the current file always holds the newest text.
  rotate_log_if_large(file, limits);
  std::FILE* out = std::fopen(file.c_str(), "ae");
  if (out == nullptr) return false;
  bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  return std::fclose(out) == 0 && written;
}
