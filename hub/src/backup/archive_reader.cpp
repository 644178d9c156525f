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

// What reading a manifest needs of an archive, from libzip or from the zip's directory read
// directly: a member's size and whether it is stored as it is, its bytes, and every name.
struct Members {
  struct Info {
    std::uint64_t size = 0;
    bool stored = false;
    bool known = true;  // false: the archive names the member but cannot tell its sizes
  };
  std::function<std::optional<Info>(const std::string& name)> find;
  // Hands the member's bytes to `sink` in order; false when they cannot all be read.
  std::function<bool(const std::string& name, const std::function<bool(std::string_view)>& sink)>
      read;
  // Every member's name; stops when `each` answers false. False when a name cannot be read.
  std::function<bool(const std::function<bool(const char* name)>& each)> names;
};

Members libzip_members(zip_t* za) {
  Members m;
  m.find = [za](const std::string& name) -> std::optional<Members::Info> {
    zip_int64_t index = zip_name_locate(za, name.c_str(), 0);
    if (index < 0) return std::nullopt;
    constexpr zip_uint64_t kSizes = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
    zip_stat_t st;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
        (st.valid & kSizes) != kSizes) {
      return Members::Info{0, false, false};
    }
    return Members::Info{st.size, st.comp_method == ZIP_CM_STORE && st.comp_size == st.size, true};
  };
  m.read = [za](const std::string& name, const std::function<bool(std::string_view)>& sink) {
    zip_int64_t index = zip_name_locate(za, name.c_str(), 0);
    zip_file_t* f = index < 0 ? nullptr : zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0);
    if (f == nullptr) return false;
    std::vector<char> buf(1 << 16);
    bool ok = true;
    for (;;) {
      zip_int64_t got = zip_fread(f, buf.data(), buf.size());
      if (got < 0) ok = false;
      if (got <= 0 || !sink(std::string_view(buf.data(), static_cast<std::size_t>(got)))) break;
    }
    zip_fclose(f);
    return ok;
  };
  m.names = [za](const std::function<bool(const char*)>& each) {
    zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
      if (name == nullptr) return false;
      if (!each(name)) break;
    }
    return true;
  };
  return m;
}

Members scanned_members(ZipScanner& scan) {
  Members m;
  m.find = [&scan](const std::string& name) -> std::optional<Members::Info> {
    auto span = scan.find(name);
    if (!span) return std::nullopt;
    return Members::Info{span->size, span->stored, true};
  };
  m.read = [&scan](const std::string& name, const std::function<bool(std::string_view)>& sink) {
    auto span = scan.find(name);
    std::string why;
    return span && scan.read(name, *span, sink, why);
  };
  m.names = [&scan](const std::function<bool(const char*)>& each) {
    scan.for_each_name(each);
    return true;
  };
  return m;
}

// Reads a member whole into memory; only for the small manifest.
std::optional<std::string> read_small_member(const Members& members, const std::string& name) {
  auto info = members.find(name);
  if (!info || !info->known || info->size > kMaxManifestBytes) return std::nullopt;
  std::string text;
  text.reserve(static_cast<std::size_t>(info->size));
  bool read = members.read(name, [&text](std::string_view piece) {
    if (text.size() + piece.size() > kMaxManifestBytes) return false;
    text.append(piece);
    return true;
  });
  if (!read || text.size() != info->size) return std::nullopt;
  return text;
}

// Reads the member list as a stream into `m.members`: every line a sound member, no name twice,
// the dump among them, and the whole list matching the size and checksum the manifest gives it.
std::optional<ArchiveError> read_member_list(const Members& members, BackupManifest& m) {
  if (!members.find(kMemberListName)) return archive_error(kBadManifest, "no member list");
  Sha256 hash;
  std::uint64_t size = 0;
  std::set<std::string> seen;
  std::string line;
  std::optional<ArchiveError> failed;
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
  bool read = members.read(kMemberListName, [&](std::string_view piece) {
    size += piece.size();
    if (size > m.member_list.size) return false;
    hash.update(piece);
    for (char c : piece) {
      if (c != '\n') {
        line.push_back(c);
        if (line.size() > kMaxMemberLineBytes) {
          failed = archive_error(kBadManifest, "member list line too long");
          return false;
        }
        continue;
      }
      if ((failed = take_line())) return false;
    }
    return true;
  });
  if (failed) return failed;
  if (!read && size <= m.member_list.size) {
    return archive_error(kBadManifest, "member list unreadable");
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
std::optional<ArchiveError> load_manifest(const Members& members, BackupManifest& manifest) {
  if (!members.find(kManifestName)) return archive_error(kNoManifest);
  auto text = read_small_member(members, kManifestName);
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
    if (auto e = read_member_list(members, *parsed)) return e;
  }
  std::set<std::string> listed;
  for (const auto& m : parsed->members) {
    auto info = members.find(m.name);
    if (!info) return archive_error("El respaldo está incompleto: falta " + m.name + ".");
    // The manifest's sizes are what unpacking may write; they must be the archive's own record
    // of each member, stored as the hub stores them, so that no member can unpack to more than
    // the archive itself holds.
    if (!info->known) return archive_error(kNotAZip, "member without sizes: " + m.name);
    if (!info->stored) {
      return archive_error("El respaldo está dañado: " + m.name + " está comprimido.",
                           "compressed member: " + m.name);
    }
    if (info->size != m.size) {
      return archive_error(
          "El respaldo está dañado: el tamaño de " + m.name + " no coincide con su manifiesto.",
          "size differs from the manifest: " + m.name);
    }
    listed.insert(m.name);
  }
  std::optional<ArchiveError> unexpected;
  bool named = members.names([&](const char* name) {
    if (std::strcmp(name, kManifestName) == 0) return true;
    if (has_list && std::strcmp(name, kMemberListName) == 0) return true;
    if (listed.count(name) != 0) return true;
    unexpected =
        archive_error(std::string("El respaldo contiene un archivo no esperado: ") + name + ".");
    return false;
  });
  if (!named) return archive_error(kNotAZip, "unnamed member");
  if (unexpected) return unexpected;
  manifest = std::move(*parsed);
  return std::nullopt;
}

// The manifest as the hub writes it is read straight from the zip's directory; an archive that
// cannot be read so (one an older version compressed, or damaged) is read through libzip, whose
// errors then describe it.
std::optional<ArchiveError> open_with_manifest(const fs::path& archive, BackupManifest& m) {
  std::error_code ec;
  if (!fs::exists(archive, ec)) return archive_error("El archivo de respaldo no existe.");
  if (!fs::is_regular_file(archive, ec)) {
    return archive_error("La ruta indicada no es un archivo de respaldo.");
  }
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct CloseFd {
      int fd;
      ~CloseFd() { ::close(fd); }
    } close_fd{fd};
    ZipScanner scan;
    std::string why;
    if (scan.open(fd, why)) {
      auto manifest = scan.find(kManifestName);
      auto list = scan.find(kMemberListName);
      if (manifest && manifest->stored && (!list || list->stored)) {
        return load_manifest(scanned_members(scan), m);
      }
    }
  }
  ZipPtr za;
  if (auto e = open_archive(archive, za)) return e;
  return load_manifest(libzip_members(za.get()), m);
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
  BackupManifest m;
  if (auto e = open_with_manifest(archive, m)) {
    out.error = e;
    return out;
  }
  out.manifest = std::move(m);
  return out;
}

ArchiveSummary verify_backup_archive(const fs::path& archive, const Progress& progress) {
  ArchiveSummary out;
  BackupManifest m;
  if (auto e = open_with_manifest(archive, m)) {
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
    if (auto e = open_with_manifest(archive, read)) return e;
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
