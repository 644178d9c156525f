#pragma once
#include <filesystem>

namespace platform {

// "ProgramData" when set and valid Unicode; otherwise C:\ProgramData on Windows and
// $XDG_DATA_HOME, else ~/.local/share, on Linux.
std::filesystem::path program_data_dir();
// The user's temporary folder, as the operating system reports it.
std::filesystem::path temp_dir();
// The folder that holds the running executable, a leading "\\?\" removed. Throws
// std::runtime_error when it cannot be found.
std::filesystem::path executable_path();
std::filesystem::path resource_dir();
// The platform's executable suffix: "" on Linux, ".exe" on Windows.
const char* exe_suffix();

}  // namespace platform
