#pragma once
// Writing a backup file in one pass: the dump and every object of the object store stored as
// they are read, each member's checksum taken from the same read that stores its bytes, then the
// member list and, last, the manifest. An object that changes while it is read is read again (a
// few times at most), one that vanishes is left out: the object store keeps running meanwhile.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/manifest.h"
#include "backup/zip_handles.h"

// The object store's folders and files, found before a backup is written: for the estimate of
// its size, then for the copy itself.
struct ObjectEntry {
  std::string rel;  // relative to the objects folder, '/'-separated; a folder's ends with '/'
  std::uint64_t size = 0;
};
struct ObjectListing {
  std::vector<ObjectEntry> entries;  // sorted by name
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::optional<ArchiveError> error;  // the folder could not be read
};
ObjectListing list_objects(const std::filesystem::path& objects_dir);
using RoomCheck = std::function<std::optional<ArchiveError>(const ObjectListing&)>;

// Writes the archive into `fd` (a new, empty file the caller made and later flushes, closes and
// checks). `manifest.members` is filled here. `log` hears of objects that changed or vanished.
std::optional<ArchiveError> write_backup_archive_to(
    int fd, BackupManifest manifest, const std::filesystem::path& dump_file,
    const std::filesystem::path& objects_dir, const Progress& progress,
    const std::function<void(const std::string&)>& log = {});

// The database's dump as it is made: hands its bytes to the sink in order (the sink answers false
// once it cannot store them) and answers what went wrong, if anything. Bytes handed before a
// failure are thrown away with the archive.
using DumpSink = std::function<bool(std::string_view)>;
using DumpProducer = std::function<std::optional<ArchiveError>(const DumpSink&)>;

// As above, with the dump streamed into its member as it is made instead of read from a file:
// nothing of it is stored anywhere else. `dump_estimate` (bytes) only paces the progress.
// `complete_manifest` may add to the manifest what is known only once the dump is made; it is
// called just before the manifest is written, last. `check_room`, when given, is asked with the
// object store's listing whether the archive fits before anything is written (pg_dump has begun
// meanwhile); an error it answers ends the backup.
std::optional<ArchiveError> write_backup_archive_to(
    int fd, BackupManifest manifest, const DumpProducer& dump, std::uint64_t dump_estimate,
    const std::filesystem::path& objects_dir, const Progress& progress,
    const std::function<void(const std::string&)>& log = {},
    const std::function<void(BackupManifest&)>& complete_manifest = {},
    const RoomCheck& check_room = {});

// Writes the archive at `out_path` (replacing it), flushes it, then reads it back and checks every
// member against the member list, so that a backup is only reported good once it is known to be
// readable.
std::optional<ArchiveError> write_backup_archive(const std::filesystem::path& out_path,
                                                 BackupManifest manifest,
                                                 const std::filesystem::path& dump_file,
                                                 const std::filesystem::path& objects_dir,
                                                 const Progress& progress);
