#pragma once
#include <filesystem>
#include <string_view>

namespace platform {

// Writes the whole content to the file. A new file is created readable and writable by its owner
// only (it holds secrets); an existing one is truncated and keeps its permissions. Throws
// std::system_error on the first failure.
void write_private_file(const std::filesystem::path& path, std::string_view content);

}  // namespace platform
