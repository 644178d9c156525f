#pragma once
#include <filesystem>
#include <string_view>

namespace platform {

// Writes the whole content to the file. A new file is created readable and writable by its owner
// only (it holds secrets); an existing one is truncated and keeps its permissions. Throws
// std::system_error on the first failure.
void write_private_file(const std::filesystem::path& path, std::string_view content);

// Creates the file with the whole content, readable and writable by its owner only, in one step:
// another process sees either no file or all of it (the content is written beside it first and
// then put in place). Answers false, and changes nothing, when the path exists already. Throws
// std::system_error on any other failure, leaving nothing behind.
bool create_private_file(const std::filesystem::path& path, std::string_view content);

}  // namespace platform
