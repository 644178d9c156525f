#pragma once
// The run_installer command: starts a downloaded installer with administrator rights.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app.h"

// "VelmoHubSetup-{2 to 4 dot-separated digit groups}.exe", exact letter case.
bool is_installer_name(std::string_view file_name);
// Whether the page's path names an installer run_installer may start: a file of that name directly
// in the update folder. Any text may come; one that is no path on this system is no installer.
bool is_acceptable_installer_path(const std::string& path);
// The temporary folder joined with "velmo-hub-update".
std::filesystem::path update_dir();
// The PowerShell command text that starts the installer elevated, the path's quotes doubled.
std::string installer_command_text(const std::string& path);

// Answers nothing on success (after making the exit request with code 0), or the Spanish
// message for the page.
std::optional<std::string> run_installer(const AppHandle& app, const std::string& path);
