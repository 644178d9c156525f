#include "hub_env.h"

#include <cstdio>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "random_hex.h"
#include "test_seams.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFirstStartComment =
    "# Generado por Velmo Hub al primer arranque. No editar salvo el puerto.";
constexpr std::string_view kTopUpComment =
    "# Agregado por Velmo Hub al actualizar (F-21): credenciales locales propias de este equipo.";
// Local credentials that hub.env files written by older versions lack, in the order they are
// added.
constexpr std::string_view kTopUpKeys[] = {"VELMO_HUB_POSTGRES_PASSWORD",
                                           "VELMO_HUB_MINIO_SECRET_KEY"};

// A path as the text written into hub.env; parts that are not valid Unicode become U+FFFD.
std::string path_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

// hub.env is a few hundred bytes; a file far larger is not one the shell wrote, and a link to a
// device must not be read for ever.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The KEY=value lines of hub.env, in file order: one leading byte-order mark dropped, lines split
// at line feeds (a carriage return before one belongs to the ending), trimmed, blank lines,
// comments and lines without "=" skipped.
std::vector<std::pair<std::string_view, std::string_view>> entries(std::string_view text) {
  std::vector<std::pair<std::string_view, std::string_view>> found;
  // Editors that save "UTF-8" with a byte-order mark (PowerShell 5.1, older Notepad) put one in
  // front of the first key, which would then never match.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    found.emplace_back(trim_white_space(line.substr(0, eq)), trim_white_space(line.substr(eq + 1)));
  }
  return found;
}

bool has_key(std::string_view text, std::string_view key) {
  for (const auto& [k, v] : entries(text)) {
    if (k == key) return true;
  }
  return false;
}

void create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw std::system_error(ec);
}

// Answers false when another shell created hub.env first.
bool first_start(const fs::path& env_path, const fs::path& app_dir) {
  const fs::path data = data_dir();
  create_folder(data);
  create_folder(data / "data" / "postgres");
  create_folder(data / "data" / "minio");
  create_folder(data / "logs");
  create_folder(data / "backups");

  std::string content;
  const auto line = [&content](std::string_view key, const std::string& value) {
    content.append(key).append("=").append(value).append("\n");
  };
  content.append(kFirstStartComment).append("\n");
  line("VELMO_HUB_DATA_DIR", path_text(data / "data" / "postgres"));
  line("VELMO_HUB_MINIO_DATA_DIR", path_text(data / "data" / "minio"));
  line("VELMO_HUB_POSTGRES_BIN_DIR", path_text(app_dir / "pgsql" / "bin"));
  line("VELMO_HUB_MINIO_BIN_DIR", path_text(app_dir / "minio"));
  line("VELMO_HUB_POSTGRES_PORT", "5432");
  line("VELMO_HUB_MINIO_PORT", "9000");
  line("VELMO_HUB_SERVER_PORT", "8080");
  line("JWT_SECRET", random_hex(32));
  line("PLATFORM_JWT_SECRET", random_hex(32));
  line("VELMO_HUB_POSTGRES_PASSWORD", random_hex(24));
  line("VELMO_HUB_MINIO_SECRET_KEY", random_hex(24));
  return platform::create_private_file(env_path, content);
}

void top_up(const fs::path& env_path) {
  const std::string old_text = platform::read_small_file(env_path, kMaxFileBytes);
  if (!is_valid_utf8(old_text)) {
    throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                            "stream did not contain valid UTF-8");
  }
  const std::string tail = hub_env_top_up(old_text, random_hex);
  if (!tail.empty()) platform::append_to_file(env_path, tail);
}

}  // namespace

fs::path data_dir() {
  return platform::program_data_dir() / "VelmoHub";
}

fs::path hub_env_path() {
  return data_dir() / "hub.env";
}

void ensure_hub_env(const fs::path& app_dir) {
  ensure_hub_env(app_dir,
                 [](const fs::path& path, std::error_code& ec) { return fs::status(path, ec); });
}

void ensure_hub_env(const fs::path& app_dir, const HubEnvStatusQuery& status_of) {
  const fs::path env_path = hub_env_path();
  std::error_code ec;
  const fs::file_status status = status_of(env_path, ec);
  // Only a file that does not exist makes a first start. Any other failure to look at it (a
  // network share gone for a moment, a denied folder) must not regenerate the secrets over a
  // file whose database and store were made with the old ones.
  const bool missing = status.type() == fs::file_type::not_found;
  if (!missing && ec) throw std::system_error(ec);
  // The lock lives beside hub.env, so the data folder must be there first.
  if (missing) create_folder(data_dir());
  // Two shells starting together (the logon start and a click, the installer's restart and the
  // logon start) must not both decide that a credential is missing and append two different
  // ones: whichever comes second reads, under the lock, what the first one wrote.
  const platform::FileLock lock(data_dir() / "hub.env.lock");
  // The one that creates the file second tops up what the first one wrote instead of writing
  // secrets of its own (a shell of an older version takes no lock).
  if (missing && first_start(env_path, app_dir)) return;
  top_up(env_path);
}

std::map<std::string, std::string> parse_hub_env(
    std::string_view text, const std::function<void(std::string_view key)>& on_too_long) {
  std::map<std::string, std::string> settings;
  for (const auto& [key, value] : entries(text)) {
    if (key.size() + 1 + value.size() > kMaxSettingBytes) {
      if (on_too_long) on_too_long(key);
      continue;
    }
    settings[std::string(key)] = std::string(value);
  }
  return settings;
}

std::string hub_env_top_up(std::string_view text,
                           const std::function<std::string(std::size_t bytes)>& secret) {
  std::string additions;
  for (std::string_view key : kTopUpKeys) {
    if (!has_key(text, key)) additions.append(key).append("=").append(secret(24)) += '\n';
  }
  if (additions.empty()) return additions;
  std::string tail;
  if (!text.empty() && text.back() != '\n') tail += '\n';
  tail.append(kTopUpComment).append("\n").append(additions);
  return tail;
}

std::map<std::string, std::string> read_hub_env() {
  std::string text;
  try {
    text = platform::read_small_file(hub_env_path(), kMaxFileBytes);
  } catch (const std::system_error&) {
    return {};
  }
  if (!is_valid_utf8(text)) return {};
  // One such setting would make every start of the hub server fail; without it the hub server
  // starts and can say what it misses.
  return parse_hub_env(text, [](std::string_view key) {
    constexpr std::size_t kShownKey = 80;
    const std::string shown =
        key.size() > kShownKey ? utf8_lossy(key.substr(0, kShownKey)) + "..." : std::string(key);
    std::fprintf(stderr,
                 "hub.env: %s is left out of the hub server's environment: its line is "
                 "longer than %zu bytes\n",
                 shown.c_str(), kMaxSettingBytes);
  });
}
