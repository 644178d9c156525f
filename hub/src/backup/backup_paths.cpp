#include "backup/backup_paths.h"

namespace fs = std::filesystem;

// Answers nothing when the path is accepted; a relative path is refused rather than resolved
// against the current folder.
std::optional<std::string> archive_path_problem(const std::string& path) {
  if (path.empty()) return std::string("Indica el archivo de respaldo.");
  if (!fs::path(path).is_absolute()) {
    return std::string("Indica la ruta completa del archivo de respaldo.");
  }
  return std::nullopt;
}

std::optional<std::string> inside_object_store_problem(const fs::path& dir,
                                                       const fs::path& objects) {
  if (objects.empty() || dir.empty()) return std::nullopt;
  std::error_code ec;
  // Through links and "..", as the files would really land.
  fs::path real_dir = fs::weakly_canonical(dir, ec);
  if (ec) real_dir = dir.lexically_normal();
  fs::path real_objects = fs::weakly_canonical(objects, ec);
  if (ec) real_objects = objects.lexically_normal();
  // lexically_relative answers empty when no relation exists, and a path starting with .. when dir
  // lies outside. For objects /data/minio, dir /data/minio/bk gives bk and is refused, and dir
  // /data/minio gives . and is refused too. Dir /data/bk gives ../bk and passes.
  fs::path rel = real_dir.lexically_relative(real_objects);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return std::string(
      "La carpeta de respaldos no puede estar dentro de la carpeta de datos del almacén de "
      "archivos.");
}
