#pragma once
#include <filesystem>

namespace platform {
// Writes the per-user logon start entry "Velmo Hub" for the given executable, enabled, creating
// or replacing it. Failures are ignored.
void register_logon_start(const std::filesystem::path& executable);
}  // namespace platform
