#pragma once
// The data folder and hub.env, the hub server's environment file.

#include <filesystem>
#include <map>
#include <string>

// The data folder: the ProgramData folder joined with "VelmoHub".
std::filesystem::path data_dir();
// The data folder joined with "hub.env". Reads the environment each time it is called.
std::filesystem::path hub_env_path();
// First start: the folder tree and the twelve lines. Later starts: tops up missing local
// credentials. Throws std::system_error on the first file-system failure.
void ensure_hub_env(const std::filesystem::path& app_dir);
// KEY=value pairs of hub.env; an unreadable file gives an empty map.
std::map<std::string, std::string> read_hub_env();
