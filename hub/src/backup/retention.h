#pragma once
// The retention rule of the automatic backups: only the newest few are kept.

#include <filesystem>
#include <functional>
#include <string>

// Keeps the newest `keep` automatic backups of `dir`. Manual backups, safety copies and files that
// cannot be read as backups are never deleted.
void apply_retention(const std::filesystem::path& dir, int keep,
                     const std::function<void(const std::string&)>& log);
