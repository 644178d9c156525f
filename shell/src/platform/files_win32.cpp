#include <cerrno>
#include <fstream>
#include <system_error>

#include "platform/files.h"

namespace platform {

// The data folder's access rules come from ProgramData's inherited ACLs; there is no mode to set.
void write_private_file(const std::filesystem::path& path, std::string_view content) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::system_error(errno != 0 ? errno : EIO, std::generic_category());
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) throw std::system_error(errno != 0 ? errno : EIO, std::generic_category());
}

}  // namespace platform
