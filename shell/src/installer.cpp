/*
 * Decides whether a path sent by the page names a downloaded installer, and if so starts that
 * installer elevated through PowerShell. run_installer first passes the path through
 * is_acceptable_installer_path. That check requires a file named as is_installer_name expects,
 * lying directly in update_dir, and being a regular file. Only then does installer_command_text
 * build the command, doubling every quote mark so the path stays one single-quoted PowerShell
 * string. A nonzero exit from PowerShell is reported as a cancelled update, and success ends with
 * the exit request.
 */
#include "installer.h"

#include <system_error>

#include "platform/paths.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kInvalid = "El instalador no es válido.";
constexpr const char* kCancelled = "Se canceló la actualización.";

// Every dot-separated part must be a non-empty run of digits. "1.2.3" gives three parts and
// passes; "1..2" and "1.2." fail on an empty part, and "7" fails for having only one part.
bool is_version(std::string_view version) {
  int parts = 0;
  for (;;) {
    const std::size_t dot = version.find('.');
    const std::string_view part = version.substr(0, dot);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts >= 2 && parts <= 4;
}

bool is_acceptable_path(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty()) return false;
  const std::u8string name_text = name.u8string();
  if (!is_installer_name(
          std::string_view(reinterpret_cast<const char*>(name_text.data()), name_text.size()))) {
    return false;
  }
  // path comparison goes component by component, so doubled separators do not matter, while
  // "..", "." and sub-folders do.
  if (path.parent_path() != update_dir()) return false;
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

bool is_installer_name(std::string_view file_name) {
  constexpr std::string_view kPrefix = "VelmoHubSetup-";
  constexpr std::string_view kSuffix = ".exe";
  if (file_name.size() < kPrefix.size() + kSuffix.size()) return false;
  if (file_name.substr(0, kPrefix.size()) != kPrefix) return false;
  if (file_name.substr(file_name.size() - kSuffix.size()) != kSuffix) return false;
  return is_version(
      file_name.substr(kPrefix.size(), file_name.size() - kPrefix.size() - kSuffix.size()));
}

fs::path update_dir() {
  return platform::temp_dir() / "velmo-hub-update";
}

std::string installer_command_text(const std::string& path) {
  // Inside a single-quoted PowerShell string each quote character is written twice. PowerShell
  // takes the typographic single quotes U+2018 to U+201B for quotes as well, so a name such as
  // O’Brien must not end the string either.
  std::string quoted;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\'') {
      quoted += "''";
      continue;
    }
    // The characters U+2018 to U+201B are three UTF-8 bytes each, E2 80 followed by 98 to 9B. Such
    // a mark is doubled like the plain quote, and i then skips its two trailing bytes.
    if (path.compare(i, 2, "\xE2\x80") == 0 && i + 2 < path.size()) {
      const unsigned char last = static_cast<unsigned char>(path[i + 2]);
      if (last >= 0x98 && last <= 0x9B) {
        const std::string mark = path.substr(i, 3);
        quoted += mark + mark;
        i += 2;
        continue;
      }
    }
    quoted += path[i];
  }
  return "Start-Process -FilePath '" + quoted +
         "' -ArgumentList '/P','/UPDATE','/R' -Verb RunAs -ErrorAction Stop";
}

bool is_acceptable_installer_path(const std::string& path) {
  try {
    // The text is taken as UTF-8, whatever the system's narrow encoding is.
    return is_acceptable_path(
        fs::path(std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size())));
  } catch (const std::exception&) {
    return false;  // not even a path on this system
  }
}

std::optional<std::string> run_installer(const AppHandle& app, const std::string& path) {
  if (!is_acceptable_installer_path(path)) return kInvalid;

  platform::SpawnSpec spec;
  spec.program = "powershell";
  spec.args = {"-NoProfile", "-NonInteractive", "-Command", installer_command_text(path)};
  spec.no_window = true;
  int exit_code = 0;
  try {
    exit_code = platform::run_and_wait(spec);
  } catch (const std::system_error& e) {
    return "No se pudo iniciar el instalador: " + e.code().message();
  }
  // With -ErrorAction Stop, a Start-Process that fails ends PowerShell with a nonzero code.
  if (exit_code != 0) return kCancelled;
  // The exit request is made only when the handle carries one; the result is a success either way.
  if (app.request_exit) app.request_exit(0);
  return std::nullopt;
}
