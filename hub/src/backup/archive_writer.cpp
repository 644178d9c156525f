#include "backup/archive_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "backup/archive_reader.h"
#include "sha256.h"

namespace fs = std::filesystem;

namespace {

std::optional<ArchiveError> hash_file(const fs::path& file, ArchiveMember& member,
                                      ByteProgress& bytes) {
  FilePtr f(std::fopen(file.c_str(), "rb"));
  if (!f) {
    int sys = errno;
    return archive_error("No se pudo leer " + file.string() + ".", std::strerror(sys), sys);
  }
  Sha256 hash;
  std::vector<char> buf(kArchiveChunk);
  std::uint64_t size = 0;
  std::size_t got;
  while ((got = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) {
    hash.update(buf.data(), got);
    size += got;
    bytes.add(got);
  }
  if (std::ferror(f.get())) {
    int sys = errno;
    return archive_error("No se pudo leer " + file.string() + ".", std::strerror(sys), sys);
  }
  member.size = size;
  member.sha256 = hash.hex_digest();
  return std::nullopt;
}

struct ObjectFile {
  ArchiveMember member;
  fs::path source;  // empty for a directory
};

std::optional<ArchiveError> collect_objects(const fs::path& dir, std::vector<ObjectFile>& out) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return std::nullopt;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) {
    return archive_error("No se pudo leer la carpeta de archivos del almacén.", ec.message(),
                         ec.value());
  }
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    if (entry.is_symlink()) continue;  // the object store keeps none; a link could point anywhere
    std::string rel = entry.path().lexically_relative(dir).generic_string();
    if (entry.is_directory()) {
      out.push_back({{std::string(kObjectsPrefix) + rel + "/", 0, {}}, {}});
    } else if (entry.is_regular_file()) {
      out.push_back({{std::string(kObjectsPrefix) + rel, 0, {}}, entry.path()});
    }
  }
  if (ec) {
    return archive_error("No se pudo leer la carpeta de archivos del almacén.", ec.message(),
                         ec.value());
  }
  std::sort(out.begin(), out.end(),
            [](const ObjectFile& a, const ObjectFile& b) { return a.member.name < b.member.name; });
  return std::nullopt;
}

void on_zip_progress(zip_t*, double fraction, void* state) {
  auto* report = static_cast<std::function<void(double)>*>(state);
  (*report)(fraction);
}

}  // namespace

std::optional<ArchiveError> write_backup_archive(const fs::path& out_path, BackupManifest manifest,
                                                 const fs::path& dump_file,
                                                 const fs::path& objects_dir,
                                                 const Progress& progress) {
  // Reading everything to hash it, writing the zip and reading it back to check it cost about the
  // same per byte, so the three stages share the progress 1:2:1.
  auto stage = [&](double from, double span) {
    return [&progress, from, span](double f) {
      if (progress) progress(from + span * std::clamp(f, 0.0, 1.0));
    };
  };

  std::vector<ObjectFile> objects;
  if (auto e = collect_objects(objects_dir, objects)) return e;
  std::error_code ec;
  std::uint64_t total = fs::file_size(dump_file, ec);
  for (const auto& o : objects) {
    if (!o.source.empty()) total += fs::file_size(o.source, ec);
  }

  Progress hashing = stage(0.0, 0.25);
  ByteProgress bytes{&hashing, total, 0};
  ArchiveMember dump{kDumpName, 0, {}};
  if (auto e = hash_file(dump_file, dump, bytes)) return e;
  manifest.members = {dump};
  for (auto& o : objects) {
    if (!o.source.empty()) {
      if (auto e = hash_file(o.source, o.member, bytes)) return e;
    }
    manifest.members.push_back(o.member);
  }
  const std::string text = manifest_text(manifest);

  int err = 0;
  ZipPtr za(zip_open(out_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
  if (!za) {
    int sys = errno;
    return archive_error("No se pudo crear el archivo de respaldo.", "zip_open failed", sys);
  }
  auto add_file = [&](const std::string& name, const fs::path& source, std::uint64_t size) {
    zip_source_t* src =
        zip_source_file(za.get(), source.c_str(), 0, static_cast<zip_int64_t>(size));
    if (src == nullptr) return false;
    zip_int64_t idx = zip_file_add(za.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return false;
    }
    // The dump is compressed already and the objects are mostly images: storing is as small and
    // much faster.
    return zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0) == 0;
  };
  zip_source_t* msrc = zip_source_buffer(za.get(), text.data(), text.size(), 0);
  bool added =
      msrc != nullptr && zip_file_add(za.get(), kManifestName, msrc, ZIP_FL_ENC_UTF_8) >= 0;
  if (!added && msrc != nullptr) zip_source_free(msrc);
  added = added && add_file(kDumpName, dump_file, manifest.members[0].size);
  for (const auto& o : objects) {
    if (!added) break;
    if (o.source.empty()) {
      added = zip_dir_add(za.get(), o.member.name.c_str(), ZIP_FL_ENC_UTF_8) >= 0;
    } else {
      added = add_file(o.member.name, o.source, o.member.size);
    }
  }
  if (!added) {
    return archive_error("No se pudo crear el archivo de respaldo.",
                         zip_error_strerror(zip_get_error(za.get())));
  }
  std::function<void(double)> writing = stage(0.25, 0.5);
  zip_register_progress_callback_with_state(za.get(), 0.01, on_zip_progress, nullptr, &writing);
  if (zip_close(za.get()) != 0) {
    zip_error_t* ze = zip_get_error(za.get());
    auto e = archive_error("No se pudo escribir el archivo de respaldo.", zip_error_strerror(ze),
                           zip_error_code_system(ze));
    fs::remove(out_path, ec);
    return e;
  }
  (void)za.release();  // zip_close freed it

  ArchiveSummary check = verify_backup_archive(out_path, stage(0.75, 0.25));
  if (check.error) {
    fs::remove(out_path, ec);
    return archive_error("El respaldo escrito no se pudo verificar; el archivo se descartó.",
                         check.error->message + " " + check.error->detail);
  }
  return std::nullopt;
}
