// The hub server's backup manifest parser: any text as "manifest.json" of an otherwise empty zip,
// read as a restore reads it.

#include <unistd.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backup/archive.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path archive =
      fs::temp_directory_path() / ("velmo-fuzz-manifest-" + std::to_string(::getpid()) + ".zip");
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) std::abort();
  zip_source_t* source = zip_source_buffer(za, data, size, 0);
  if (source == nullptr || zip_file_add(za, kManifestName, source, ZIP_FL_ENC_UTF_8) < 0) {
    std::abort();
  }
  if (zip_close(za) != 0) std::abort();

  const ArchiveSummary summary = read_backup_manifest(archive);
  if (summary.manifest.has_value() == summary.error.has_value()) std::abort();
  // No member but the manifest exists, so a manifest that names any member cannot be accepted.
  if (summary.manifest) std::abort();
  if (summary.error->message.empty()) std::abort();
  return 0;
}
