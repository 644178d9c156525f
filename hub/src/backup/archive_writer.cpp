#include "backup/archive_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "backup/archive_reader.h"
#include "backup/zip_stream.h"
#include "sha256.h"

namespace fs = std::filesystem;

namespace {

// How often an object that changes while it is read is read again before the last reading is
// kept as it is (whole in the archive and matching its checksum, though perhaps torn).
constexpr int kReadAgain = 3;

// The object store's own working areas: uploads under way (tmp, multipart) and data it has
// deleted and not yet purged (tmp-old, tmp/.trash).
// MinIO writes an object there first and renames it into its bucket once whole, so nothing in
// them is part of a stored object, and a restored store that lacks them starts clean. Its
// configuration, users, policies and bucket settings (the rest of ".minio.sys") are kept.
bool is_object_store_scratch(const std::string& rel) {
  for (const char* scratch : {".minio.sys/tmp", ".minio.sys/tmp-old", ".minio.sys/multipart"}) {
    std::size_t n = std::strlen(scratch);
    if (rel.compare(0, n, scratch) == 0 && (rel.size() == n || rel[n] == '/')) return true;
  }
  return false;
}

// Every folder and regular file under `dir`, sorted by name. Links are left out (the object store
// keeps none, and one could point anywhere); a folder that vanishes during the walk is skipped.
std::optional<ArchiveError> walk_objects(const fs::path& dir, std::vector<ObjectEntry>& out) {
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    const fs::path here = rel.empty() ? dir : dir / rel;
    DIR* d = ::opendir(here.c_str());
    if (d == nullptr) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      int sys = errno;
      return archive_error("No se pudo leer la carpeta de archivos del almacén.",
                           here.string() + ": " + std::strerror(sys), sys);
    }
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string child = rel.empty() ? name : rel + "/" + name;
      if (is_object_store_scratch(child)) continue;
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        out.push_back({child + "/", 0});
        pending.push_back(child);
      } else if (S_ISREG(st.st_mode)) {
        out.push_back({child, static_cast<std::uint64_t>(st.st_size)});
      }
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end(),
            [](const ObjectEntry& a, const ObjectEntry& b) { return a.rel < b.rel; });
  return std::nullopt;
}

bool same_version(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

enum class Copied { Stored, Vanished, Failed };

// Stores the file `source` as the member `member.name`, hashing what it stores. A file whose
// size or times change while it is read is read again; a file replaced by a rename meanwhile was
// read whole in its earlier version, which is kept.
Copied copy_member(ZipStreamWriter& zip, const fs::path& source, ArchiveMember& member,
                   ByteProgress& bytes, std::vector<char>& buf, ArchiveError& error,
                   const std::function<void(const std::string&)>& log) {
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ELOOP) return Copied::Vanished;
      int sys = errno;
      error = archive_error("No se pudo leer " + source.string() + ".", std::strerror(sys), sys);
      return Copied::Failed;
    }
    struct Close {
      int fd;
      ~Close() { ::close(fd); }
    } close_fd{fd};
    struct stat before, after;
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) return Copied::Vanished;
    if (!zip.begin_member(member.name)) break;
    Sha256 hash;
    std::uint64_t size = 0;
    bool read_ok = true;
    for (;;) {
      ssize_t got = ::read(fd, buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        int sys = errno;
        error = archive_error("No se pudo leer " + source.string() + ".", std::strerror(sys), sys);
        read_ok = false;
        break;
      }
      if (got == 0) break;
      auto n = static_cast<std::size_t>(got);
      hash.update(buf.data(), n);
      if (!zip.write(buf.data(), n)) break;
      size += n;
      bytes.add(n);
    }
    if (!read_ok) return Copied::Failed;
    if (zip.error() != 0) break;
    bool steady = ::fstat(fd, &after) == 0 && same_version(before, after) &&
                  size == static_cast<std::uint64_t>(after.st_size);
    if (!steady && attempt < kReadAgain) {
      if (!zip.drop_member()) break;
      continue;
    }
    if (!steady && log) log("kept " + member.name + " as read; it kept changing while read");
    if (!zip.end_member()) break;
    member.size = size;
    member.sha256 = hash.hex_digest();
    return Copied::Stored;
  }
  error = archive_error("No se pudo escribir el archivo de respaldo.", std::strerror(zip.error()),
                        zip.error());
  return Copied::Failed;
}

std::optional<ArchiveError> write_failed(const ZipStreamWriter& zip) {
  return archive_error("No se pudo escribir el archivo de respaldo.", std::strerror(zip.error()),
                       zip.error());
}

// A member whose bytes are in memory: the member list, the manifest.
std::optional<ArchiveError> add_text(ZipStreamWriter& zip, const char* name,
                                     const std::string& text) {
  if (!zip.begin_member(name) || !zip.write(text.data(), text.size()) || !zip.end_member()) {
    return write_failed(zip);
  }
  return std::nullopt;
}

// The dump's bytes as pg_dump makes them, held while the objects are being stored: the dump
// (compression, on one core) and the copy of the objects (the disk, and the other core) then run
// at the same time. At most kDumpHeld bytes are held; pg_dump waits beyond that.
constexpr std::size_t kDumpHeld = 16u << 20;

class DumpBuffer {
 public:
  // From pg_dump's side: false once the archive has been given up.
  bool push(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return abandoned_ || held_ < kDumpHeld; });
    if (abandoned_) return false;
    chunks_.emplace_back(bytes);
    held_ += bytes.size();
    ready_.notify_one();
    return true;
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    ready_.notify_one();
  }
  // From the archive's side: the next bytes, or false once pg_dump has ended and all is taken.
  bool pop(std::string& out) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return ended_ || !chunks_.empty(); });
    if (chunks_.empty()) return false;
    out = std::move(chunks_.front());
    chunks_.pop_front();
    held_ -= out.size();
    room_.notify_one();
    return true;
  }
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    chunks_.clear();
    held_ = 0;
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable room_, ready_;
  std::deque<std::string> chunks_;
  std::size_t held_ = 0;
  bool ended_ = false;
  bool abandoned_ = false;
};

}  // namespace

ObjectListing list_objects(const fs::path& objects_dir) {
  ObjectListing out;
  std::error_code ec;
  if (objects_dir.empty() || !fs::exists(objects_dir, ec)) return out;
  out.error = walk_objects(objects_dir, out.entries);
  for (const auto& e : out.entries) {
    out.bytes += e.size;
    if (!is_directory_member(e.rel)) ++out.files;
  }
  return out;
}

std::optional<ArchiveError> write_backup_archive_to(
    int fd, BackupManifest manifest, const fs::path& dump_file, const fs::path& objects_dir,
    const Progress& progress, const std::function<void(const std::string&)>& log) {
  std::error_code ec;
  const std::uint64_t dump_size = fs::file_size(dump_file, ec);
  // The dump file is read as one stream, as a dump from pg_dump's output is.
  DumpProducer from_file = [&](const DumpSink& sink) -> std::optional<ArchiveError> {
    int in = ::open(dump_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
      int sys = errno;
      return archive_error("No se pudo leer la copia de la base de datos.", std::strerror(sys),
                           sys);
    }
    std::vector<char> buf(kArchiveChunk);
    std::optional<ArchiveError> failed;
    for (;;) {
      ssize_t got = ::read(in, buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        int sys = errno;
        failed =
            archive_error("No se pudo leer la copia de la base de datos.", std::strerror(sys), sys);
        break;
      }
      if (got == 0 || !sink(std::string_view(buf.data(), static_cast<std::size_t>(got)))) break;
    }
    ::close(in);
    return failed;
  };
  return write_backup_archive_to(fd, std::move(manifest), from_file, dump_size, objects_dir,
                                 progress, log);
}

std::optional<ArchiveError> write_backup_archive_to(
    int fd, BackupManifest manifest, const DumpProducer& dump_producer, std::uint64_t dump_estimate,
    const fs::path& objects_dir, const Progress& progress,
    const std::function<void(const std::string&)>& log,
    const std::function<void(BackupManifest&)>& complete_manifest, const RoomCheck& check_room) {
  ZipStreamWriter zip(fd);
  std::vector<char> buf(kArchiveChunk);
  ArchiveError error;
  manifest.format_version = kBackupFormatVersion;
  manifest.members.clear();

  // pg_dump runs while the objects are stored; its bytes follow them into the archive.
  DumpBuffer dump_bytes;
  std::optional<ArchiveError> produced;
  std::thread producer([&] {
    produced =
        dump_producer([&dump_bytes](std::string_view chunk) { return dump_bytes.push(chunk); });
    dump_bytes.end();
  });
  struct Join {
    std::thread& t;
    DumpBuffer& b;
    ~Join() {
      // Whatever ends the archive early ends pg_dump too.
      b.abandon();
      if (t.joinable()) t.join();
    }
  } join{producer, dump_bytes};

  // The object store is listed while pg_dump starts; nothing is written before it is known that
  // both fit.
  const ObjectListing listed = list_objects(objects_dir);
  if (listed.error) return listed.error;
  if (check_room) {
    if (auto short_of_room = check_room(listed)) return short_of_room;
  }
  const std::vector<ObjectEntry>& objects = listed.entries;
  std::uint64_t total = dump_estimate;
  for (const auto& o : objects) total += o.size;
  ByteProgress bytes{&progress, total, 0};

  for (const auto& o : objects) {
    ArchiveMember member{std::string(kObjectsPrefix) + o.rel, 0, {}};
    if (is_directory_member(o.rel)) {
      if (!zip.add_directory(member.name)) return write_failed(zip);
      manifest.members.push_back(std::move(member));
      continue;
    }
    switch (copy_member(zip, objects_dir / o.rel, member, bytes, buf, error, log)) {
      case Copied::Stored:
        manifest.members.push_back(std::move(member));
        break;
      case Copied::Vanished:
        if (log) log("left out " + member.name + ": removed while the backup ran");
        break;
      case Copied::Failed:
        return error;
    }
  }

  // The dump, hashed as it is stored; listed first, as the restore loads it first.
  ArchiveMember dump{kDumpName, 0, {}};
  if (!zip.begin_member(kDumpName)) return write_failed(zip);
  Sha256 dump_hash;
  for (std::string chunk; dump_bytes.pop(chunk);) {
    dump_hash.update(chunk.data(), chunk.size());
    dump.size += chunk.size();
    bytes.add(chunk.size());
    if (!zip.write(chunk.data(), chunk.size())) return write_failed(zip);
  }
  producer.join();
  if (produced) return produced;
  if (!zip.end_member()) return write_failed(zip);
  dump.sha256 = dump_hash.hex_digest();
  manifest.members.insert(manifest.members.begin(), std::move(dump));

  // The member list streams out in pieces, hashed as written; the manifest then names its
  // checksum.
  Sha256 list_hash;
  std::uint64_t list_size = 0;
  if (!zip.begin_member(kMemberListName)) return write_failed(zip);
  std::string chunk;
  auto flush_chunk = [&] {
    list_hash.update(chunk.data(), chunk.size());
    list_size += chunk.size();
    bool ok = zip.write(chunk.data(), chunk.size());
    chunk.clear();
    return ok;
  };
  for (const auto& m : manifest.members) {
    chunk += member_line(m);
    chunk += '\n';
    if (chunk.size() >= kArchiveChunk && !flush_chunk()) return write_failed(zip);
  }
  if (!flush_chunk() || !zip.end_member()) return write_failed(zip);
  manifest.member_list = {kMemberListName, list_size, list_hash.hex_digest()};
  if (complete_manifest) complete_manifest(manifest);
  if (auto e = add_text(zip, kManifestName, manifest_text(manifest))) return e;
  if (!zip.finish()) return write_failed(zip);
  return std::nullopt;
}

std::optional<ArchiveError> write_backup_archive(const fs::path& out_path, BackupManifest manifest,
                                                 const fs::path& dump_file,
                                                 const fs::path& objects_dir,
                                                 const Progress& progress) {
  std::error_code ec;
  int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int sys = errno;
    return archive_error("No se pudo crear el archivo de respaldo.", std::strerror(sys), sys);
  }
  auto written = write_backup_archive_to(fd, std::move(manifest), dump_file, objects_dir,
                                         [&progress](double f) {
                                           if (progress) progress(0.75 * f);
                                         });
  int sys = 0;
  if (!written && ::fsync(fd) != 0) sys = errno;
  if (::close(fd) != 0 && sys == 0) sys = errno;
  if (!written && sys != 0) {
    written = archive_error("No se pudo escribir el archivo de respaldo.", std::strerror(sys), sys);
  }
  if (written) {
    fs::remove(out_path, ec);
    return written;
  }
  ArchiveSummary check = verify_backup_archive(out_path, [&progress](double f) {
    if (progress) progress(0.75 + 0.25 * f);
  });
  if (check.error) {
    fs::remove(out_path, ec);
    return archive_error("El respaldo escrito no se pudo verificar; el archivo se descartó.",
                         check.error->message + " " + check.error->detail);
  }
  return std::nullopt;
}
