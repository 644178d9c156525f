/*
 * Builds, checks and unpacks the backup zip with libzip. Writing collects the object files, hashes
 * the dump and each object, and writes a manifest listing every member. It then adds manifest,
 * dump and objects uncompressed and reads the result back through verify_backup_archive. Every
 * reader starts with open_with_manifest. It opens the zip with a consistency check and parses the
 * manifest. It also requires the zip's entries and the manifest's members to match one to one.
 * verify then rehashes every file member, and extract does the same while copying each member to
 * disk. Progress is bytes done over the manifest's total.
 */
#include "backup/archive.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "backup/sha256.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Read buffer of 1 MiB, used for hashing, verifying and extracting.
constexpr std::size_t kChunk = 1 << 20;
// A 64 MiB cap so a huge or damaged size field cannot make read_small_member allocate without
// bound.
constexpr zip_uint64_t kMaxManifestBytes = 64u << 20;

// message texts are Spanish for the user; the detail argument of error_of carries the English text
// for the log.
const char* const kNotAZip = "El archivo no es un respaldo válido de Velmo Hub: no se puede leer.";
const char* const kNoManifest =
    "El archivo no es un respaldo de Velmo Hub: le falta el manifiesto.";
const char* const kBadManifest = "El respaldo está dañado: su manifiesto no se puede leer.";

// zip_discard frees the archive without writing it, so a failed write leaves nothing behind; after
// a successful zip_close the pointer is released instead.
struct ZipDiscard {
  void operator()(zip_t* z) const {
    if (z != nullptr) zip_discard(z);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

struct FileClose {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

ArchiveError error_of(std::string message, std::string detail = {}, int sys = 0) {
  return ArchiveError{std::move(message), std::move(detail), sys};
}

// Zip directory entries are named with a trailing '/', e.g. "objects/ab/".
bool is_directory_name(const std::string& name) {
  return !name.empty() && name.back() == '/';
}

// A member may only land inside the restore's own folders: "database.dump", or a relative path
// under "objects/" without empty, "." or ".." parts and without a drive or root of its own.
bool safe_member_name(const std::string& name) {
  if (name == kDumpName) return true;
  std::string prefix = kObjectsPrefix;
  // The name must be strictly longer than "objects/", so the bare prefix is refused.
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  std::string rest = name.substr(prefix.size());
  // A directory's trailing '/' is dropped so "objects/ab/" checks the single part "ab".
  if (is_directory_name(rest)) rest.pop_back();
  if (rest.empty()) return false;
  std::size_t start = 0;
  // Splits on '/' and checks each part; "objects/a/../b" fails on "..", "objects/a//b" on the
  // empty part.
  while (start <= rest.size()) {
    std::size_t slash = rest.find('/', start);
    std::string part =
        rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // A backslash is refused because some platforms treat it as a separator; has_root_path catches
    // a part the platform reads as a root or drive.
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string::npos ||
        part.find('\0') != std::string::npos || fs::path(part).has_root_path()) {
      return false;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

// Only lower-case hex passes, and read_member compares digests as plain strings, so case must
// match hex_digest's output.
bool is_hex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The inverse of kind_name; any other text is refused by parse_manifest.
std::optional<BackupKind> kind_from_name(const std::string& s) {
  if (s == "manual") return BackupKind::Manual;
  if (s == "automatic") return BackupKind::Automatic;
  if (s == "preRestoreSafety") return BackupKind::PreRestoreSafety;
  return std::nullopt;
}

// Directory members carry only their name. parse_manifest reads neither "preRestoreSafety" nor
// "database"; they are written for other readers of the file.
json manifest_json(const BackupManifest& m) {
  json members = json::array();
  for (const auto& mem : m.members) {
    if (is_directory_name(mem.name)) {
      members.push_back({{"name", mem.name}});
    } else {
      members.push_back({{"name", mem.name}, {"size", mem.size}, {"sha256", mem.sha256}});
    }
  }
  return {{"format", "velmo-hub-backup"},
          {"formatVersion", m.format_version},
          {"createdAt", m.created_at},
          {"appVersion", m.app_version},
          {"kind", kind_name(m.kind)},
          {"preRestoreSafety", m.kind == BackupKind::PreRestoreSafety},
          {"database", {{"dumpFormat", "custom"}, {"file", kDumpName}}},
          {"members", members}};
}

std::optional<BackupManifest> parse_manifest(const std::string& text, std::string& why) {
  // With exceptions off, malformed JSON yields a discarded value instead of throwing.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    why = "manifest is not a JSON object";
    return std::nullopt;
  }
  // at() and get() throw json::exception for a missing or wrongly typed field; the catch below
  // turns that into `why`.
  try {
    if (j.value("format", "") != "velmo-hub-backup") {
      why = "unknown format";
      return std::nullopt;
    }
    BackupManifest m;
    m.format_version = j.at("formatVersion").get<int>();
    m.created_at = j.at("createdAt").get<std::string>();
    m.app_version = j.value("appVersion", "");
    // A manifest without "kind" counts as manual.
    auto kind = kind_from_name(j.value("kind", "manual"));
    if (!kind) {
      why = "unknown kind";
      return std::nullopt;
    }
    m.kind = *kind;
    std::set<std::string> seen;
    bool has_dump = false;
    for (const auto& mem : j.at("members")) {
      ArchiveMember am;
      am.name = mem.at("name").get<std::string>();
      // insert's second is false for a name already seen, so duplicates are refused.
      if (!safe_member_name(am.name) || !seen.insert(am.name).second) {
        why = "unsafe or repeated member name";
        return std::nullopt;
      }
      // Only file members need size and sha256; directories have neither.
      if (!is_directory_name(am.name)) {
        am.size = mem.at("size").get<std::uint64_t>();
        am.sha256 = mem.at("sha256").get<std::string>();
        if (!is_hex64(am.sha256)) {
          why = "bad checksum text";
          return std::nullopt;
        }
      }
      has_dump = has_dump || am.name == kDumpName;
      m.members.push_back(std::move(am));
    }
    // A backup without the dump is refused even if all else is sound.
    if (!has_dump) {
      why = "no database dump";
      return std::nullopt;
    }
    return m;
  } catch (const json::exception& e) {
    why = e.what();
    return std::nullopt;
  }
}

std::optional<ArchiveError> open_archive(const fs::path& path, ZipPtr& out) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return error_of("El archivo de respaldo no existe.");
  if (!fs::is_regular_file(path, ec)) {
    return error_of("La ruta indicada no es un archivo de respaldo.");
  }
  int err = 0;
  // ZIP_CHECKCONS asks libzip to check the archive's directory for consistency on open.
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (za == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string detail = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return error_of(kNotAZip, detail);
  }
  out.reset(za);
  return std::nullopt;
}

// Reads a member whole into memory; only for the small manifest.
std::optional<std::string> read_small_member(zip_t* za, zip_int64_t index) {
  zip_stat_t st;
  // The size is checked before allocating; an unknown size is refused too.
  if (zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
      (st.valid & ZIP_STAT_SIZE) == 0 || st.size > kMaxManifestBytes) {
    return std::nullopt;
  }
  zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0);
  if (f == nullptr) return std::nullopt;
  std::string text(st.size, '\0');
  zip_int64_t got = zip_fread(f, text.data(), st.size);
  zip_fclose(f);
  // A short read is treated as unreadable.
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) return std::nullopt;
  return text;
}

// The manifest, checked against the archive's own list of members: nothing missing, nothing more.
std::optional<ArchiveError> load_manifest(zip_t* za, BackupManifest& manifest) {
  zip_int64_t mi = zip_name_locate(za, kManifestName, 0);
  if (mi < 0) return error_of(kNoManifest);
  auto text = read_small_member(za, mi);
  if (!text) return error_of(kBadManifest, "manifest unreadable");
  std::string why;
  auto parsed = parse_manifest(*text, why);
  if (!parsed) return error_of(kBadManifest, why);
  // Older format versions are accepted; only newer ones are refused.
  if (parsed->format_version > kBackupFormatVersion) {
    return error_of(
        "El respaldo fue creado por una versión más nueva de Velmo Hub y no se puede leer.");
  }
  // Two-way match: each listed member must exist, and each entry other than the manifest must be
  // listed. An extra "objects/x" missing from the manifest fails below.
  std::set<std::string> listed;
  for (const auto& m : parsed->members) {
    if (zip_name_locate(za, m.name.c_str(), 0) < 0) {
      return error_of("El respaldo está incompleto: falta " + m.name + ".");
    }
    listed.insert(m.name);
  }
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr) return error_of(kNotAZip, "unnamed member");
    if (std::strcmp(name, kManifestName) == 0) continue;
    if (listed.count(name) == 0) {
      return error_of(std::string("El respaldo contiene un archivo no esperado: ") + name + ".");
    }
  }
  manifest = std::move(*parsed);
  return std::nullopt;
}

// Directories have size 0, so summing every member equals the bytes of the files.
std::uint64_t content_bytes(const BackupManifest& m) {
  std::uint64_t total = 0;
  for (const auto& mem : m.members) total += mem.size;
  return total;
}

// Reports done/total after each chunk: 3 MiB read of 12 MiB gives 0.25. Nothing is reported when
// total is 0, which avoids dividing by zero.
struct ByteProgress {
  const Progress* report = nullptr;
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  void add(std::uint64_t n) {
    done += n;
    if (report != nullptr && *report && total > 0) {
      (*report)(static_cast<double>(done) / static_cast<double>(total));
    }
  }
};

// Reads one member through, hashing it and handing each chunk to `sink` when given.
std::optional<ArchiveError> read_member(zip_t* za, const ArchiveMember& member, ByteProgress& bytes,
                                        std::FILE* sink) {
  // A member absent from the zip gets the same message as one that cannot be opened.
  zip_int64_t index = zip_name_locate(za, member.name.c_str(), 0);
  zip_file_t* f = index < 0 ? nullptr : zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0);
  if (f == nullptr)
    return error_of("El respaldo está dañado: no se puede leer " + member.name + ".");
  Sha256 hash;
  std::vector<char> buf(kChunk);
  std::uint64_t size = 0;
  for (;;) {
    zip_int64_t got = zip_fread(f, buf.data(), buf.size());
    if (got < 0) {
      std::string detail = zip_error_strerror(zip_file_get_error(f));
      zip_fclose(f);
      return error_of("El respaldo está dañado: no se puede leer " + member.name + ".", detail);
    }
    // zip_fread returns 0 at the end of the member.
    if (got == 0) break;
    auto n = static_cast<std::size_t>(got);
    hash.update(buf.data(), n);
    size += n;
    bytes.add(n);
    // verify passes no sink; extract passes the open target file.
    if (sink != nullptr && std::fwrite(buf.data(), 1, n, sink) != n) {
      int sys = errno;
      zip_fclose(f);
      return error_of("No se pudieron escribir los datos del respaldo en el disco.",
                      std::strerror(sys), sys);
    }
  }
  zip_fclose(f);
  // Both size and digest are checked only after the whole member is read, so with a sink the bytes
  // are already on disk when a mismatch is found.
  if (size != member.size || hash.hex_digest() != member.sha256) {
    return error_of("El respaldo está dañado: la suma de verificación de " + member.name +
                    " no coincide.");
  }
  return std::nullopt;
}

// Where an object member goes, built one part at a time so no part can leave `root`.
fs::path object_target(const fs::path& root, const std::string& name) {
  // Relies on parse_manifest having passed the name through safe_member_name. "objects/ab/cd.jpg"
  // becomes root/ab/cd.jpg, and "objects/ab/" becomes root/ab.
  std::string rest = name.substr(std::strlen(kObjectsPrefix));
  if (is_directory_name(rest)) rest.pop_back();
  fs::path out = root;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rest.find('/', start);
    out /= rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

std::optional<ArchiveError> hash_file(const fs::path& file, ArchiveMember& member,
                                      ByteProgress& bytes) {
  // Size and digest come from the bytes actually read, not from file_size, so the manifest matches
  // what was hashed.
  FilePtr f(std::fopen(file.c_str(), "rb"));
  if (!f) {
    int sys = errno;
    return error_of("No se pudo leer " + file.string() + ".", std::strerror(sys), sys);
  }
  Sha256 hash;
  std::vector<char> buf(kChunk);
  std::uint64_t size = 0;
  std::size_t got;
  while ((got = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) {
    hash.update(buf.data(), got);
    size += got;
    bytes.add(got);
  }
  // fread returns 0 both at end of file and on error; ferror tells them apart.
  if (std::ferror(f.get())) {
    int sys = errno;
    return error_of("No se pudo leer " + file.string() + ".", std::strerror(sys), sys);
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
  // A missing object folder is not an error: the backup then holds the dump alone.
  if (!fs::exists(dir, ec)) return std::nullopt;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) {
    return error_of("No se pudo leer la carpeta de archivos del almacén.", ec.message(),
                    ec.value());
  }
  // increment(ec) reports errors through ec instead of throwing; the loop stops and the error is
  // returned after it.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    if (entry.is_symlink()) continue;  // the object store keeps none; a link could point anywhere
    // generic_string gives '/' separators, as zip names need.
    std::string rel = entry.path().lexically_relative(dir).generic_string();
    if (entry.is_directory()) {
      out.push_back({{std::string(kObjectsPrefix) + rel + "/", 0, {}}, {}});
    } else if (entry.is_regular_file()) {
      out.push_back({{std::string(kObjectsPrefix) + rel, 0, {}}, entry.path()});
    }
  }
  if (ec) {
    return error_of("No se pudo leer la carpeta de archivos del almacén.", ec.message(),
                    ec.value());
  }
  // Sorting by name orders members deterministically. A directory's "objects/ab/" sorts before its
  // contents "objects/ab/…", so it is added first.
  std::sort(out.begin(), out.end(),
            [](const ObjectFile& a, const ObjectFile& b) { return a.member.name < b.member.name; });
  return std::nullopt;
}

// libzip trampoline: state points at the std::function `writing` in write_backup_archive, which
// lives until zip_close returns.
void on_zip_progress(zip_t*, double fraction, void* state) {
  auto* report = static_cast<std::function<void(double)>*>(state);
  (*report)(fraction);
}

}  // namespace

// Manual falls out of the switch to the final return, and so does any value outside the
// enumeration.
std::string kind_name(BackupKind kind) {
  switch (kind) {
    case BackupKind::Automatic:
      return "automatic";
    case BackupKind::PreRestoreSafety:
      return "preRestoreSafety";
    case BackupKind::Manual:
      break;
  }
  return "manual";
}

std::optional<ArchiveError> write_backup_archive(const fs::path& out_path, BackupManifest manifest,
                                                 const fs::path& dump_file,
                                                 const fs::path& objects_dir,
                                                 const Progress& progress) {
  // Reading everything to hash it, writing the zip and reading it back to check it cost about the
  // same per byte, so the three stages share the progress 1:2:1.
  auto stage = [&](double from, double span) {
    return [&progress, from, span](double f) {
      // Maps a stage's fraction onto its slice of the whole: stage(0.25, 0.5) at 0.5 reports 0.5.
      if (progress) progress(from + span * std::clamp(f, 0.0, 1.0));
    };
  };

  std::vector<ObjectFile> objects;
  if (auto e = collect_objects(objects_dir, objects)) return e;
  std::error_code ec;
  // Errors are ignored here because total only scales progress; member sizes come from hash_file.
  std::uint64_t total = fs::file_size(dump_file, ec);
  for (const auto& o : objects) {
    if (!o.source.empty()) total += fs::file_size(o.source, ec);
  }

  Progress hashing = stage(0.0, 0.25);
  ByteProgress bytes{&hashing, total, 0};
  ArchiveMember dump{kDumpName, 0, {}};
  if (auto e = hash_file(dump_file, dump, bytes)) return e;
  // The dump is always members[0], which add_file relies on below.
  manifest.members = {dump};
  for (auto& o : objects) {
    if (!o.source.empty()) {
      if (auto e = hash_file(o.source, o.member, bytes)) return e;
    }
    manifest.members.push_back(o.member);
  }
  // zip_source_buffer does not copy, so manifest_text must live until zip_close has written it.
  const std::string manifest_text = manifest_json(manifest).dump(2);

  int err = 0;
  // ZIP_TRUNCATE replaces any existing file at out_path.
  ZipPtr za(zip_open(out_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
  if (!za) {
    int sys = errno;
    return error_of("No se pudo crear el archivo de respaldo.", "zip_open failed", sys);
  }
  auto add_file = [&](const std::string& name, const fs::path& source, std::uint64_t size) {
    // Reads exactly the byte count that was hashed for this member.
    zip_source_t* src =
        zip_source_file(za.get(), source.c_str(), 0, static_cast<zip_int64_t>(size));
    if (src == nullptr) return false;
    zip_int64_t idx = zip_file_add(za.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
    // On failure the source stays the caller's to free; on success the archive owns it.
    if (idx < 0) {
      zip_source_free(src);
      return false;
    }
    // The dump is compressed already and the objects are mostly images: storing is as small and
    // much faster.
    return zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0) == 0;
  };
  zip_source_t* msrc = zip_source_buffer(za.get(), manifest_text.data(), manifest_text.size(), 0);
  bool added =
      msrc != nullptr && zip_file_add(za.get(), kManifestName, msrc, ZIP_FL_ENC_UTF_8) >= 0;
  // msrc is freed only when adding failed; once added, the archive frees it.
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
  // Nothing has been written yet; returning lets ZipPtr discard the archive.
  if (!added) {
    return error_of("No se pudo crear el archivo de respaldo.",
                    zip_error_strerror(zip_get_error(za.get())));
  }
  // A named std::function, because the callback receives only a raw pointer to it.
  std::function<void(double)> writing = stage(0.25, 0.5);
  zip_register_progress_callback_with_state(za.get(), 0.01, on_zip_progress, nullptr, &writing);
  // zip_close does the actual writing; on failure the handle is still valid for reading its error,
  // and ZipPtr then discards it.
  if (zip_close(za.get()) != 0) {
    zip_error_t* ze = zip_get_error(za.get());
    auto e = error_of("No se pudo escribir el archivo de respaldo.", zip_error_strerror(ze),
                      zip_error_code_system(ze));
    // A partial archive is removed so it cannot be mistaken for a backup.
    fs::remove(out_path, ec);
    return e;
  }
  (void)za.release();  // zip_close freed it

  // The new file is read back in full for the last quarter of the progress, and removed if any
  // member fails.
  ArchiveSummary check = verify_backup_archive(out_path, stage(0.75, 0.25));
  if (check.error) {
    fs::remove(out_path, ec);
    return error_of("El respaldo escrito no se pudo verificar; el archivo se descartó.",
                    check.error->message + " " + check.error->detail);
  }
  return std::nullopt;
}

namespace {

std::optional<ArchiveError> open_with_manifest(const fs::path& archive, ZipPtr& za,
                                               BackupManifest& m) {
  if (auto e = open_archive(archive, za)) return e;
  return load_manifest(za.get(), m);
}

}  // namespace

// Checks structure and names only; no member content is read.
ArchiveSummary read_backup_manifest(const fs::path& archive) {
  ArchiveSummary out;
  ZipPtr za;
  BackupManifest m;
  if (auto e = open_with_manifest(archive, za, m)) {
    out.error = e;
    return out;
  }
  out.manifest = std::move(m);
  return out;
}

ArchiveSummary verify_backup_archive(const fs::path& archive, const Progress& progress) {
  ArchiveSummary out;
  ZipPtr za;
  BackupManifest m;
  if (auto e = open_with_manifest(archive, za, m)) {
    out.error = e;
    return out;
  }
  ByteProgress bytes{&progress, content_bytes(m), 0};
  for (const auto& mem : m.members) {
    // Directories have no content to hash.
    if (is_directory_name(mem.name)) continue;
    if (auto e = read_member(za.get(), mem, bytes, nullptr)) {
      out.error = e;
      return out;
    }
  }
  out.manifest = std::move(m);
  return out;
}

std::optional<ArchiveError> extract_backup_archive(const fs::path& archive,
                                                   const fs::path& dump_out,
                                                   const fs::path& objects_out,
                                                   const Progress& progress) {
  ZipPtr za;
  BackupManifest m;
  if (auto e = open_with_manifest(archive, za, m)) return e;
  std::error_code ec;
  // Created up front so an archive with no object members still leaves the folder.
  fs::create_directories(objects_out, ec);
  if (ec) return error_of("No se pudo preparar la restauración de los archivos.", ec.message());
  ByteProgress bytes{&progress, content_bytes(m), 0};
  for (const auto& mem : m.members) {
    // The dump goes to dump_out; every other member is placed by object_target under objects_out.
    fs::path target = mem.name == kDumpName ? dump_out : object_target(objects_out, mem.name);
    if (is_directory_name(mem.name)) {
      fs::create_directories(target, ec);
      if (ec) return error_of("No se pudo preparar la restauración de los archivos.", ec.message());
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    // "wb" truncates a file already at the target.
    FilePtr sink(std::fopen(target.c_str(), "wb"));
    if (!sink) {
      int sys = errno;
      return error_of("No se pudieron escribir los datos del respaldo en el disco.",
                      std::strerror(sys), sys);
    }
    if (auto e = read_member(za.get(), mem, bytes, sink.get())) return e;
    // release keeps FilePtr from closing the file a second time. fclose flushes buffered data, so
    // a write error may only show up here.
    if (std::fclose(sink.release()) != 0) {
      int sys = errno;
      return error_of("No se pudieron escribir los datos del respaldo en el disco.",
                      std::strerror(sys), sys);
    }
  }
  return std::nullopt;
}
