#pragma once
// The hub's own log, logs/hub.log in the data folder. Never give it a secret (the control token,
// a password or a key): callers log what happened, not the values they worked with.

#include <filesystem>
#include <string_view>

void open_hub_log(const std::filesystem::path& logs_dir);
void hub_log(std::string_view line);
