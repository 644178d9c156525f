/*
 * Builds the hub's Settings from environment variables, an empty variable counting as unset. A
 * missing control token throws, and so does a port that is not a whole number from 1 to 65535.
 * Folders default relative to the data folder or to the executable's folder, which is read from
 * /proc/self/exe.
 */
#include "settings.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::uint16_t port_setting(const char* name, std::uint16_t fallback) {
  auto text = env(name);
  if (!text) return fallback;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // Trailing characters, zero and values above 65535 are refused; from_chars takes no sign or
  // spaces, so " 80" and "+80" fail as well.
  if (ec != std::errc() || end != text->data() + text->size() || value == 0 || value > 65535) {
    throw std::runtime_error(std::string("invalid ") + name + ": not a port number");
  }
  return static_cast<std::uint16_t>(value);
}

// Without VELMO_HUB_DATA_DIR the data folder is found as the shell finds it.
fs::path default_data_home() {
  // The first of ProgramData, XDG_DATA_HOME and HOME that is set decides; the temporary folder is
  // the last resort.
  if (auto pd = env("ProgramData")) return fs::path(*pd) / "VelmoHub";
  if (auto xdg = env("XDG_DATA_HOME")) return fs::path(*xdg) / "VelmoHub";
  if (auto home = env("HOME")) return fs::path(*home) / ".local" / "share" / "VelmoHub";
  return fs::temp_directory_path() / "VelmoHub";
}

}  // namespace

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // When /proc/self/exe cannot be read, the working folder is answered instead.
  if (ec) return fs::current_path();
  return exe.parent_path();
}

Settings settings_from_env() {
  Settings s;
  auto token = env("VELMO_HUB_CONTROL_TOKEN");
  if (!token) throw std::runtime_error("VELMO_HUB_CONTROL_TOKEN is not set; refusing to start");
  s.control_token = *token;
  s.app_dir = executable_dir();

  // hub.env names the PostgreSQL data as <data folder>/data/postgres; the installation's own
  // files (logs, the administrator's hash) live in that data folder.
  if (auto pg_data = env("VELMO_HUB_DATA_DIR")) {
    s.pg_data_dir = fs::path(*pg_data);
    // Climbs two levels: "/srv/velmo/data/postgres" gives "/srv/velmo". "data/postgres" climbs to
    // an empty path, so its parent "data" is taken instead.
    s.data_home = s.pg_data_dir.lexically_normal().parent_path().parent_path();
    if (s.data_home.empty()) s.data_home = s.pg_data_dir.parent_path();
  } else {
    s.data_home = default_data_home();
    s.pg_data_dir = s.data_home / "data" / "postgres";
  }
  s.minio_data_dir =
      fs::path(env("VELMO_HUB_MINIO_DATA_DIR").value_or((s.data_home / "data" / "minio").string()));
  s.pg_bin_dir =
      fs::path(env("VELMO_HUB_POSTGRES_BIN_DIR").value_or((s.app_dir / "pgsql" / "bin").string()));
  s.minio_bin_dir =
      fs::path(env("VELMO_HUB_MINIO_BIN_DIR").value_or((s.app_dir / "minio").string()));
  s.pg_port = port_setting("VELMO_HUB_POSTGRES_PORT", 5432);
  s.minio_port = port_setting("VELMO_HUB_MINIO_PORT", 9000);
  s.server_port = port_setting("VELMO_HUB_SERVER_PORT", 8080);
  // Missing secrets leave empty strings rather than stopping the start.
  s.pg_password = env("VELMO_HUB_POSTGRES_PASSWORD").value_or("");
  s.minio_secret_key = env("VELMO_HUB_MINIO_SECRET_KEY").value_or("");
  if (auto user = env("VELMO_HUB_MINIO_ACCESS_KEY")) s.minio_user = *user;
  if (auto user = env("VELMO_HUB_POSTGRES_RUN_AS")) s.pg_run_as = *user;
  if (auto email = env("VELMO_HUB_ADMIN_EMAIL")) s.admin_email = *email;
  s.update_feed = env("VELMO_HUB_UPDATE_FEED").value_or(kDefaultUpdateFeed);
  std::error_code ec;
  s.temp_dir = fs::temp_directory_path(ec);
  // The error-code form does not throw, so a temporary folder that cannot be found falls back to
  // /tmp instead of ending the start.
  if (ec) s.temp_dir = "/tmp";
  return s;
}
