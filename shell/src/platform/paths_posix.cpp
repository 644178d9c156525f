/*
 * Answers the shell's folder questions on Linux from environment variables, the login database and
 * /proc, falling back to fixed paths where a lookup fails. Each query stands alone; resource_dir
 * is the parent folder of executable_path's answer, so it throws whenever that does.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/paths.h"
#include "text.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

// An empty value counts as unset, so HOME="" falls through to the login database.
const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

fs::path home_dir() {
  if (const char* home = non_empty_env("HOME")) return home;
  // Same answer as the login database would give a shell without HOME.
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  // Last resort, which makes program_data_dir answer "/.local/share".
  return "/";
}

}  // namespace

fs::path program_data_dir() {
  if (const char* value = non_empty_env("ProgramData"); value != nullptr && is_valid_utf8(value)) {
    return value;
  }
  // XDG: a relative XDG_DATA_HOME is invalid and must be ignored.
  if (const char* xdg = non_empty_env("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return xdg;
  }
  return home_dir() / ".local" / "share";
}

// When the standard library reports an error, the answer is /tmp instead of an exception.
fs::path temp_dir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

fs::path executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot read /proc/self/exe: " + ec.message());
  return exe;
}

fs::path resource_dir() {
  return executable_path().parent_path();
}

const char* exe_suffix() {
  return "";
}

}  // namespace platform
