#pragma once
// Shared pieces of the native tests: temporary folders, environment changes undone at the end of
// a test, whole-file reads and writes, the helper programs, and waiting for a condition.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "test_seams.h"

namespace test_support {

namespace fs = std::filesystem;

inline void set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
#endif
}

inline std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// Sets (or, with nullopt, removes) a variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), old_(get_env(name_)) {
    set_env(name_, value);
  }
  ~ScopedEnv() { set_env(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::random_device seed;
    path_ = fs::temp_directory_path() /
            ("velmo-test-" + std::to_string(seed()) + "-" + std::to_string(seed()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The whole file. A file that another process writes may be refused for a moment on Windows:
// its writer moves it into place and still holds the move's handle (a sharing violation), or
// still holds it open for writing. While the file is there and cannot be opened, the read is
// tried again, for a few seconds at most.
inline std::atomic<bool> read_refused_once{false};  // seen by a test of the retry
inline std::string read_file(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::ifstream in(path, std::ios::binary);
    if (in.is_open()) {
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::error_code ec;
    if (!fs::exists(path, ec) || std::chrono::steady_clock::now() >= deadline) return {};
    read_refused_once = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A helper program of the test suite by its name (shell/tests/helpers/NAME.cpp).
inline fs::path helper(const std::string& name) {
  return fs::path(VELMO_TEST_HELPER_DIR) / (name + platform::exe_suffix());
}

// Polls until the condition holds or the time is up; answers whether it held.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace test_support
