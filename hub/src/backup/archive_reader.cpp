#include "backup/archive_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "backup/zip_scan.h"
#include "sha256.h"

namespace fs = std::filesystem;

namespace {

// Manifests of format 1 named every member with its size and checksum, a few hundred bytes per
// file of the object store; backups of earlier versions hold manifests of up to 64 MiB. Newer
// manifests are a few hundred bytes, their members are streamed from the member list.
constexpr zip_uint64_t kMaxManifestBytes = 96u << 20;
// One line of the member list: a name of at most a few hundred bytes, a size and a checksum.
constexpr std::size_t kMaxMemberLineBytes = 64u << 10;
// Room left on the disk beyond what a restore unpacks, so that the database and the services can
// still write while it runs.
constexpr std::uint64_t kFreeSpaceMargin = 256u << 20;

const char* const kNotAZip = "El archivo no es un respaldo válido de Velmo Hub: no se puede leer.";
const char* const kNoManifest =
    "El archivo no es un respaldo de Velmo Hub: le falta el manifiesto.";
const char* const kBadManifest = "El respaldo está dañado: su manifiesto no se puede leer.";

std::optional<ArchiveError> open_archive(const fs::path& path, ZipPtr& out) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return archive_error("El archivo de respaldo no existe.");
  if (!fs::is_regular_file(path, ec)) {
    return archive_error("La ruta indicada no es un archivo de respaldo.");
  }
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string detail = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return archive_error(kNotAZip, detail);
  }
  out.reset(za);
  return std::nullopt;
}

// Reads a member whole into memory; only for the small manifest.
std::optional<std::string> read_small_member(zip_t* za, zip_int64_t index) {
  zip_stat_t st;
  if (zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
      (st.valid & ZIP_STAT_SIZE) == 0 || st.size > kMaxManifestBytes) {
    return std::nullopt;
  }
  zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0);
  if (f == nullptr) return std::nullopt;
  std::string text(st.size, '\0');
  zip_int64_t got = zip_fread(f, text.data(), st.size);
  zip_fclose(f);
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) return std::nullopt;
  return text;
}

// Reads the member list as a stream into `m.members`: every line a sound member, no name twice,
// the dump among them, and the whole list matching the size and checksum the manifest gives it.
std::optional<ArchiveError> read_member_list(zip_t* za, BackupManifest& m) {
  zip_int64_t index = zip_name_locate(za, kMemberListName, 0);
  if (index < 0) return archive_error(kBadManifest, "no member list");
  zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0);
  if (f == nullptr) return archive_error(kBadManifest, "member list unreadable");
  struct CloseFile {
    zip_file_t* f;
    ~CloseFile() { zip_fclose(f); }
  } close_file{f};
  Sha256 hash;
  std::uint64_t size = 0;
  std::set<std::string> seen;
  std::string line;
  std::vector<char> buf(1 << 16);
  auto take_line = [&]() -> std::optional<ArchiveError> {
    std::string why;
    auto member = parse_member_line(line, why);
    if (!member) return archive_error(kBadManifest, "member list: " + why);
    if (!seen.insert(member->name).second) {
      return archive_error(kBadManifest, "member list names " + member->name + " twice");
    }
    m.members.push_back(std::move(*member));
    line.clear();
    return std::nullopt;
  };
  for (;;) {
    zip_int64_t got = zip_fread(f, buf.data(), buf.size());
    if (got < 0) return archive_error(kBadManifest, "member list unreadable");
    if (got == 0) break;
    auto n = static_cast<std::size_t>(got);
    size += n;
    if (size > m.member_list.size) break;
    hash.update(buf.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        line.push_back(buf[i]);
        if (line.size() > kMaxMemberLineBytes) {
          return archive_error(kBadManifest, "member list line too long");
        }
        continue;
      }
      if (auto e = take_line()) return e;
    }
  }
  if (size != m.member_list.size || hash.hex_digest() != m.member_list.sha256) {
    return archive_error(kBadManifest, "member list differs from its checksum");
  }
  if (!line.empty()) {
    if (auto e = take_line()) return e;
  }
  if (seen.count(kDumpName) == 0) return archive_error(kBadManifest, "no database dump");
  return std::nullopt;
}

// The manifest, checked against the archive's own list of members: nothing missing, nothing more.
std::optional<ArchiveError> load_manifest(zip_t* za, BackupManifest& manifest) {
  zip_int64_t mi = zip_name_locate(za, kManifestName, 0);
  if (mi < 0) return archive_error(kNoManifest);
  auto text = read_small_member(za, mi);
  if (!text) return archive_error(kBadManifest, "manifest unreadable");
  std::string why;
  auto parsed = parse_manifest(*text, why);
  text.reset();
  if (!parsed) return archive_error(kBadManifest, why);
  if (parsed->format_version > kBackupFormatVersion) {
    return archive_error(
        "El respaldo fue creado por una versión más nueva de Velmo Hub y no se puede leer.");
  }
  const bool has_list = parsed->format_version > kInlineMembersFormatVersion;
  if (has_list) {
    if (auto e = read_member_list(za, *parsed)) return e;
  }
  std::set<std::string> listed;
  for (const auto& m : parsed->members) {
    zip_int64_t index = zip_name_locate(za, m.name.c_str(), 0);
    if (index < 0) return archive_error("El respaldo está incompleto: falta " + m.name + ".");
    // The manifest's sizes are what unpacking may write; they must be the archive's own record
    // of each member, stored as the hub stores them, so that no member can unpack to more than
    // the archive itself holds.
    constexpr zip_uint64_t kSizes = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
    zip_stat_t st;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
        (st.valid & kSizes) != kSizes) {
      return archive_error(kNotAZip, "member without sizes: " + m.name);
    }
    if (st.comp_method != ZIP_CM_STORE || st.comp_size != st.size) {
      return archive_error("El respaldo está dañado: " + m.name + " está comprimido.",
                           "compressed member: " + m.name);
    }
    if (st.size != m.size) {
      return archive_error(
          "El respaldo está dañado: el tamaño de " + m.name + " no coincide con su manifiesto.",
          "size differs from the manifest: " + m.name);
    }
    listed.insert(m.name);
  }
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr) return archive_error(kNotAZip, "unnamed member");
    if (std::strcmp(name, kManifestName) == 0) continue;
    if (has_list && std::strcmp(name, kMemberListName) == 0) continue;
    if (listed.count(name) == 0) {
      return archive_error(std::string("El respaldo contiene un archivo no esperado: ") + name +
                           ".");
    }
  }
  manifest = std::move(*parsed);
  return std::nullopt;
}

std::optional<ArchiveError> open_with_manifest(const fs::path& archive, ZipPtr& za,
                                               BackupManifest& m) {
  if (auto e = open_archive(archive, za)) return e;
  return load_manifest(za.get(), m);
}

std::uint64_t content_bytes(const BackupManifest& m) {
  std::uint64_t total = 0;
  for (const auto& mem : m.members) total += mem.size;
  return total;
}

// One pass over an archive's members in the order they lie in the file, each read through once
// and compared with its size and checksum.
class MemberPass {
 public:
  ~MemberPass() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::optional<ArchiveError> open(const fs::path& archive) {
    fd_ = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    std::string why;
    if (fd_ < 0) {
      int sys = errno;
      return archive_error(kNotAZip, std::strerror(sys), sys);
    }
    if (!scan_.open(fd_, why)) return archive_error(kNotAZip, why);
    (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::nullopt;
  }

  // The members in the order they lie in the file; a member the zip does not hold as listed is
  // refused here.
  std::optional<ArchiveError> order(const std::vector<ArchiveMember>& members,
                                    std::vector<std::pair<ZipSpan, const ArchiveMember*>>& out) {
    out.clear();
    out.reserve(members.size());
    for (const auto& mem : members) {
      if (is_directory_member(mem.name)) continue;
      auto span = scan_.find(mem.name);
      if (!span) {
        return archive_error("El respaldo está dañado: no se puede leer " + mem.name + ".",
                             "not in the central directory");
      }
      if (span->size != mem.size) {
        return archive_error(
            "El respaldo está dañado: el tamaño de " + mem.name + " no coincide con su manifiesto.",
            "size differs from the manifest: " + mem.name);
      }
      out.emplace_back(*span, &mem);
    }
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.first.header_at < b.first.header_at; });
    return std::nullopt;
  }

  // Reads one member through, hashing it and handing its bytes to `sink` when given (which
  // answers an errno, or 0).
  std::optional<ArchiveError> check(const ZipSpan& span, const ArchiveMember& member,
                                    ByteProgress& bytes,
                                    const std::function<int(std::string_view)>& sink) {
    Sha256 hash;
    int sink_error = 0;
    std::string why;
    bool read = scan_.read(
        member.name, span,
        [&](std::string_view piece) {
          hash.update(piece);
          bytes.add(piece.size());
          if (sink) sink_error = sink(piece);
          return sink_error == 0;
        },
        why);
    if (sink_error != 0) {
      return archive_error("No se pudieron escribir los datos del respaldo en el disco.",
                           std::strerror(sink_error), sink_error);
    }
    if (!read) {
      return archive_error("El respaldo está dañado: no se puede leer " + member.name + ".", why);
    }
    if (hash.hex_digest() != member.sha256) {
      return archive_error("El respaldo está dañado: la suma de verificación de " + member.name +
                           " no coincide.");
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  ZipScanner scan_;
};

// Writes `bytes` into a new file at `target` (replacing nothing but a file of the same member).
class MemberFile {
 public:
  explicit MemberFile(const fs::path& target)
      : fd_(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666)),
        error_(fd_ < 0 ? errno : 0) {}
  ~MemberFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int error() const { return error_; }
  int write(std::string_view bytes) {
    while (!bytes.empty() && error_ == 0) {
      ssize_t w = ::write(fd_, bytes.data(), bytes.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error_ = w < 0 ? errno : EIO;
        break;
      }
      bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    return error_;
  }
  int close() {
    if (fd_ >= 0 && ::close(fd_) != 0 && error_ == 0) error_ = errno;
    fd_ = -1;
    return error_;
  }

 private:
  int fd_;
  int error_;
};

// Where an object member goes, built one part at a time so no part can leave `root`.
fs::path object_target(const fs::path& root, const std::string& name) {
  std::string rest = name.substr(std::strlen(kObjectsPrefix));
  if (is_directory_member(rest)) rest.pop_back();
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

}  // namespace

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
  MemberPass pass;
  std::vector<std::pair<ZipSpan, const ArchiveMember*>> order;
  if (auto e = pass.open(archive); e || (e = pass.order(m.members, order))) {
    out.error = e;
    return out;
  }
  ByteProgress bytes{&progress, content_bytes(m), 0};
  for (const auto& [span, mem] : order) {
    if (auto e = pass.check(span, *mem, bytes, {})) {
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
                                                   const Progress& progress,
                                                   const std::function<bool()>& dump_ready,
                                                   const BackupManifest* known) {
  BackupManifest read;
  if (known == nullptr) {
    ZipPtr za;
    if (auto e = open_with_manifest(archive, za, read)) return e;
  }
  const BackupManifest& m = known != nullptr ? *known : read;
  std::error_code ec;
  // Checked before anything is written: a restore must not fill the disk the database lives on.
  for (fs::path where : {dump_out.parent_path(), objects_out.parent_path()}) {
    // The folders may not exist yet: the disk is the one of their nearest existing parent.
    while (!where.empty() && !fs::exists(where, ec) && where != where.parent_path()) {
      where = where.parent_path();
    }
    auto space = fs::space(where, ec);
    if (ec) {
      return archive_error("No se pudo preparar la restauración de los archivos.", ec.message());
    }
    std::uint64_t needed = content_bytes(m);
    if (needed > space.available || space.available - needed < kFreeSpaceMargin) {
      return archive_error(
          "No hay espacio libre suficiente en el disco para restaurar este respaldo.",
          "needs " + std::to_string(needed) + " bytes, " + std::to_string(space.available) +
              " free");
    }
  }
  fs::create_directories(objects_out, ec);
  if (ec) {
    return archive_error("No se pudo preparar la restauración de los archivos.", ec.message());
  }
  MemberPass pass;
  std::vector<std::pair<ZipSpan, const ArchiveMember*>> order;
  if (auto e = pass.open(archive); e || (e = pass.order(m.members, order))) return e;
  ByteProgress bytes{&progress, content_bytes(m), 0};
  // Objects come in folders of their own, most made here: a folder is made when a member is the
  // first to need it, and its parents only when it cannot be made alone.
  std::string made_folder = objects_out.string();
  auto extract = [&](const ZipSpan& span, const ArchiveMember& mem) -> std::optional<ArchiveError> {
    const fs::path target = mem.name == kDumpName ? dump_out : object_target(objects_out, mem.name);
    const fs::path folder = target.parent_path();
    if (folder.native() != made_folder) {
      if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        fs::create_directories(folder, ec);
        if (ec) {
          return archive_error("No se pudieron escribir los datos del respaldo en el disco.",
                               ec.message(), ec.value());
        }
      }
      made_folder = folder.native();
    }
    MemberFile file(target);
    if (file.error() != 0) {
      return archive_error("No se pudieron escribir los datos del respaldo en el disco.",
                           std::strerror(file.error()), file.error());
    }
    if (auto e = pass.check(span, mem, bytes,
                            [&file](std::string_view piece) { return file.write(piece); })) {
      return e;
    }
    if (int sys = file.close(); sys != 0) {
      return archive_error("No se pudieron escribir los datos del respaldo en el disco.",
                           std::strerror(sys), sys);
    }
    return std::nullopt;
  };
  for (const auto& [span, mem] : order) {
    if (mem->name != kDumpName) continue;
    if (auto e = extract(span, *mem)) return e;
  }
  if (dump_ready && !dump_ready()) {
    return archive_error("No se pudo restaurar la base de datos.", "stopped after the dump");
  }
  for (const auto& mem : m.members) {
    if (!is_directory_member(mem.name)) continue;
    fs::create_directories(object_target(objects_out, mem.name), ec);
    if (ec) {
      return archive_error("No se pudo preparar la restauración de los archivos.", ec.message());
    }
  }
  for (const auto& [span, mem] : order) {
    if (mem->name == kDumpName) continue;
    if (auto e = extract(span, *mem)) return e;
  }
  return std::nullopt;
}
