// The hub server's backup archive reader, fed with any file that a person could pick for a
// restore: read the manifest, verify every member, extract. Whatever the file holds, extraction
// writes only the dump file and inside the objects folder.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backup/archive_reader.h"

namespace fs = std::filesystem;

namespace {

const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("velmo-fuzz-archive-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path archive = work_dir() / "in.zip";
  const fs::path restore = work_dir() / "restore";
  {
    std::FILE* f = std::fopen(archive.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
  }
  const ArchiveSummary summary = read_backup_manifest(archive);
  if (summary.manifest.has_value() == summary.error.has_value()) std::abort();
  const ArchiveSummary verified = verify_backup_archive(archive);
  if (verified.manifest && !summary.manifest) std::abort();

  fs::remove_all(restore);
  fs::create_directories(restore);
  const fs::path dump = restore / "database.dump";
  const fs::path objects = restore / "objects";
  const auto error = extract_backup_archive(archive, dump, objects, {});
  if (!error && !verified.manifest) std::abort();
  for (const auto& entry : fs::recursive_directory_iterator(restore)) {
    const fs::path& p = entry.path();
    if (p == dump || p == objects) continue;
    const auto rel = p.lexically_relative(objects);
    if (rel.empty() || *rel.begin() == "..") std::abort();
    if (entry.is_symlink()) std::abort();
  }
  return 0;
}
