/*
 * Appends UTC-stamped lines to logs/hub.log under one mutex, flushing each line, and lets
 * rotate_open_log swap the stream once the file grows too large. Lines written before open_hub_log
 * succeeds are dropped.
 */
#include "hub_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "log_rotation.h"

namespace {
std::mutex log_mutex;
std::FILE* log_file = nullptr;
std::filesystem::path log_path;
}  // namespace

void open_hub_log(const std::filesystem::path& logs_dir) {
  std::error_code ec;
  std::filesystem::create_directories(logs_dir, ec);
  std::lock_guard lock(log_mutex);
  if (log_file != nullptr) std::fclose(log_file);
  log_path = logs_dir / "hub.log";
  // "e": close-on-exec, so that no child (the postmaster above all) keeps the log open.
  log_file = std::fopen(log_path.c_str(), "ae");
}

void hub_log(std::string_view line) {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::lock_guard lock(log_mutex);
  if (log_file == nullptr) return;
  std::fprintf(log_file, "%s %.*s\n", stamp, static_cast<int>(line.size()), line.data());
  std::fflush(log_file);
  // This may answer null when the reopen fails; every later line is then dropped until
  // open_hub_log runs again.
  log_file = rotate_open_log(log_file, log_path);
}
