// The logon start entry on Linux desktops: an XDG autostart file in the user's configuration
// folder, the stand-in for the Run key and its enabled mark.

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/autostart.h"

namespace platform {
namespace {

std::filesystem::path autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // The XDG rule: a relative or empty value is ignored.
  if (config != nullptr && config[0] == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return {};
  return std::filesystem::path(home) / ".config" / "autostart";
}

// The executable's path as one argument of the Exec key: quoted, with the characters the desktop
// entry format reserves escaped, so a path with spaces, quotes, '%' or a line break runs the right
// program. The value is unescaped twice (string value, then Exec quoting), hence the doubled
// backslashes; line breaks take the string value's own escapes.
std::string exec_argument(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '%') {
      quoted += "%%";
    } else if (c == '\n') {
      // A raw line break would end the Exec line and make the rest a line of its own.
      quoted += "\\n";
    } else if (c == '\r') {
      quoted += "\\r";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

}  // namespace

void register_logon_start(const std::filesystem::path& executable) {
  std::filesystem::path dir = autostart_dir();
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  std::filesystem::path file = dir / "velmo-hub.desktop";
  std::filesystem::path temp = dir / ".velmo-hub.desktop.tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Velmo Hub\n"
        << "Exec=" << exec_argument(executable.string()) << "\n"
        << "X-GNOME-Autostart-enabled=true\n";
    if (!out.flush()) {
      out.close();
      std::filesystem::remove(temp, ec);
      return;
    }
  }
  // Replacing in one step drops a user's Hidden=true or disabled mark and never leaves a
  // half-written entry.
  std::filesystem::rename(temp, file, ec);
  if (ec) std::filesystem::remove(temp, ec);
}

}  // namespace platform
