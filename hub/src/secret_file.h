#pragma once
// Secrets the hub makes for itself once and keeps in its data folder (the database maintenance
// password, the key that signs backups): 64 hexadecimal digits in a file only the hub's account
// may read. They are read back on every start and never logged.

#include <filesystem>
#include <optional>
#include <string>

// The secret kept in `file`, made and stored first when the file is missing or holds no sound
// secret. Nothing, with `error` set (English, for the log), when it cannot be kept.
std::optional<std::string> load_or_make_secret(const std::filesystem::path& file,
                                               std::string& error);
