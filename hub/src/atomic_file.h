#pragma once
// Replacing a small file of the data folder so that a crash or a power cut leaves either the old
// content or the new one, never half of either: written beside it, flushed, renamed over it, and
// the folder flushed so the rename itself is kept.

#include <filesystem>
#include <string>
#include <string_view>

// Answers an English description of the failure, or an empty text on success. The file is
// readable by its owner only.
std::string write_file_atomically(const std::filesystem::path& file, std::string_view content);
// Removes the temporary file a write of `file` cut short by a kill left behind.
void remove_atomic_leftover(const std::filesystem::path& file);
