#pragma once
// The backup file's manifest: "manifest.json" inside the zip, which says when, by which version
// and by which installation the backup was made. The size and SHA-256 of every member are in the
// member list "members.jsonl", one member per line so that it is written and read as a stream
// whatever the number of objects; the manifest, written last, holds the list's own checksum.
// Files of format 1 carry the members inside the manifest. The file holds the database dump
// (PostgreSQL's custom format) and the object store's data folder under "objects/". A file whose
// members do not match its manifest exactly is a damaged backup and is never restored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int kBackupFormatVersion = 2;
// The last format whose manifest holds the members itself.
inline constexpr int kInlineMembersFormatVersion = 1;
inline constexpr const char* kManifestName = "manifest.json";
inline constexpr const char* kDumpName = "database.dump";
inline constexpr const char* kMemberListName = "members.jsonl";
inline constexpr const char* kObjectsPrefix = "objects/";

enum class BackupKind { Manual, Automatic, PreRestoreSafety };

// How many rows one table of the database held at the moment of the dump; a restore rehearsal
// finds the same number in its copy.
struct TableRows {
  std::string schema;
  std::string table;
  std::uint64_t rows = 0;
  bool operator==(const TableRows& o) const {
    return schema == o.schema && table == o.table && rows == o.rows;
  }
};

struct ArchiveMember {
  std::string name;  // a directory's name ends with '/' and has no checksum
  std::uint64_t size = 0;
  std::string sha256;
};

struct BackupManifest {
  int format_version = kBackupFormatVersion;
  std::string created_at;  // ISO 8601, UTC
  std::string app_version;
  // The installation that made the backup; empty in backups of older versions.
  std::string installation_id;
  BackupKind kind = BackupKind::Manual;
  // From format 2 on, the member list's size and checksum; its members are read from it.
  ArchiveMember member_list;
  std::vector<ArchiveMember> members;
  // The tables' row counts at the dump; nothing in backups made before they were recorded.
  std::optional<std::vector<TableRows>> table_rows;
  // Writing: the installation's signing key (hexadecimal); the manifest is signed when it is set.
  std::string signing_key;
  // Reading: the manifest's "signature" field (empty when it has none) and the digest of the
  // content it must cover (see manifest_signature.h).
  std::string signature;
  std::string content_digest;
};

// What went wrong with a backup file, for the user and for the log.
struct ArchiveError {
  std::string message;  // Spanish, for the user
  std::string detail;   // for the hub's log
  int system_errno = 0;
};

std::string kind_name(BackupKind kind);

bool is_directory_member(const std::string& name);
// A member may only land inside the restore's own folders: "database.dump", or a relative path
// under "objects/" without empty, "." or ".." parts and without a drive or root of its own.
bool safe_member_name(const std::string& name);

std::string manifest_text(const BackupManifest& manifest);
// The manifest in `text`, checked for structure, member names and checksum texts (not against
// any archive); nothing with `why` set when it is not a sound manifest.
std::optional<BackupManifest> parse_manifest(std::string_view text, std::string& why);

// One line of the member list (without its line end), and back; the parsed member's name is
// checked as the manifest's are.
std::string member_line(const ArchiveMember& member);
std::optional<ArchiveMember> parse_member_line(std::string_view line, std::string& why);
