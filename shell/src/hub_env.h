#pragma once
// The data folder and hub.env, the hub server's environment file.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

// The data folder: the ProgramData folder joined with "VelmoHub".
std::filesystem::path data_dir();
// The data folder joined with "hub.env". Reads the environment each time it is called.
std::filesystem::path hub_env_path();
// First start (hub.env does not exist): the folder tree and the twelve lines, the file created
// only if no other process created it meanwhile. Later starts: tops up missing local credentials.
// Both happen under an exclusive lock on "hub.env.lock" beside the file, so that two shells
// starting together agree on one set of secrets. Throws std::system_error on the first
// file-system failure, also when the file's metadata cannot be read for any reason but its
// absence.
void ensure_hub_env(const std::filesystem::path& app_dir);

// The longest KEY=value setting passed on to the hub server; a longer one would make the start
// itself fail (a process's environment strings are bounded).
constexpr std::size_t kMaxSettingBytes = 128 * 1024 - 1;

// The KEY=value pairs of hub.env's text; a key that comes again replaces the earlier value. A
// pair longer than kMaxSettingBytes is left out and its key handed to on_too_long.
std::map<std::string, std::string> parse_hub_env(
    std::string_view text, const std::function<void(std::string_view key)>& on_too_long = {});
// What the credential top-up appends to hub.env's (valid UTF-8) text: nothing when both local
// credentials are there, else a line feed if the text needs one, the comment line and the missing
// keys, each with secret(24).
std::string hub_env_top_up(std::string_view text,
                           const std::function<std::string(std::size_t bytes)>& secret);
// KEY=value pairs of hub.env; an unreadable file gives an empty map. A pair left out for its
// length is named on standard error.
std::map<std::string, std::string> read_hub_env();
