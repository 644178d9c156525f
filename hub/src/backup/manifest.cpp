/*
 * Turns a BackupManifest into the manifest's JSON text and back, and checks member records.
 * Writing puts the members inline up to format 1 and only a reference to the member list from
 * format 2 on. The signature is added last, so it covers every other field. Reading checks the
 * format, version, kind, table counts and members, and reports the first problem through `why`
 * with nothing returned. Member records are checked by member_from both here and for each line of
 * the member list, so names and checksums obey one rule wherever they come from.
 */
#include "backup/manifest.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "backup/manifest_signature.h"
#include "hex.h"

using json = nlohmann::json;

namespace {

// The inverse of kind_name; an unknown name gives nothing, which parse_manifest refuses.
std::optional<BackupKind> kind_from_name(const std::string& s) {
  if (s == "manual") return BackupKind::Manual;
  if (s == "automatic") return BackupKind::Automatic;
  if (s == "preRestoreSafety") return BackupKind::PreRestoreSafety;
  return std::nullopt;
}

}  // namespace

// Manual, and any value outside the enum, fall through to "manual".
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

bool is_directory_member(const std::string& name) {
  return !name.empty() && name.back() == '/';
}

// Examples: "objects/a/b.txt" passes. "objects/" fails, being no longer than the prefix.
// "objects/a//b" fails on its empty part, and "objects/../x" fails on "..". A single trailing
// slash is dropped first, so "objects/dir/" is checked as "objects/dir".
bool safe_member_name(const std::string& name) {
  if (name == kDumpName) return true;
  std::string prefix = kObjectsPrefix;
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  std::string rest = name.substr(prefix.size());
  if (is_directory_member(rest)) rest.pop_back();
  if (rest.empty()) return false;
  std::size_t start = 0;
  // Splits `rest` at each '/' and checks every part; the loop ends after the part that has no
  // slash after it.
  while (start <= rest.size()) {
    std::size_t slash = rest.find('/', start);
    std::string part =
        rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string::npos ||
        part.find('\0') != std::string::npos || std::filesystem::path(part).has_root_path()) {
      return false;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

namespace {

json member_record(const ArchiveMember& mem) {
  // Directory members carry only their name; file members also carry size and checksum.
  if (is_directory_member(mem.name)) return {{"name", mem.name}};
  return {{"name", mem.name}, {"size", mem.size}, {"sha256", mem.sha256}};
}

// A member's record as read from the file; nothing with `why` set when it is not sound.
std::optional<ArchiveMember> member_from(const json& mem, std::string& why) {
  ArchiveMember am;
  if (!mem.is_object() || !mem.contains("name") || !mem["name"].is_string()) {
    why = "member without a name";
    return std::nullopt;
  }
  am.name = mem["name"].get<std::string>();
  if (!safe_member_name(am.name)) {
    why = "unsafe member name";
    return std::nullopt;
  }
  if (!is_directory_member(am.name)) {
    // The size must be a non-negative whole number; the parser stores those as unsigned, so a
    // negative or fractional size is refused here.
    const json* size = mem.contains("size") ? &mem["size"] : nullptr;
    if (size == nullptr || !size->is_number_unsigned()) {
      why = "bad member size";
      return std::nullopt;
    }
    am.size = size->get<std::uint64_t>();
    if (!mem.contains("sha256") || !mem["sha256"].is_string()) {
      why = "bad checksum text";
      return std::nullopt;
    }
    am.sha256 = mem["sha256"].get<std::string>();
    // 64 lowercase hexadecimal digits, the length of a SHA-256 in hex.
    if (!is_lower_hex(am.sha256, 64)) {
      why = "bad checksum text";
      return std::nullopt;
    }
  }
  return am;
}

}  // namespace

std::string member_line(const ArchiveMember& member) {
  return member_record(member).dump();
}

std::optional<ArchiveMember> parse_member_line(std::string_view line, std::string& why) {
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded()) {
    why = "member line is not JSON";
    return std::nullopt;
  }
  return member_from(j, why);
}

std::string manifest_text(const BackupManifest& m) {
  // preRestoreSafety repeats what kind says, as a flag of its own.
  json j = {{"format", "velmo-hub-backup"},
            {"formatVersion", m.format_version},
            {"createdAt", m.created_at},
            {"appVersion", m.app_version},
            {"kind", kind_name(m.kind)},
            {"preRestoreSafety", m.kind == BackupKind::PreRestoreSafety},
            {"database", {{"dumpFormat", "custom"}, {"file", kDumpName}}}};
  // The format version alone decides the layout. Up to version 1 the records are inline; later
  // versions carry only the list's name, size and checksum.
  if (m.format_version <= kInlineMembersFormatVersion) {
    json members = json::array();
    for (const auto& mem : m.members) members.push_back(member_record(mem));
    j["members"] = std::move(members);
  } else {
    j["memberList"] = {
        {"name", kMemberListName}, {"size", m.member_list.size}, {"sha256", m.member_list.sha256}};
  }
  // installationId and tableRows are left out when unset, rather than written empty.
  if (!m.installation_id.empty()) j["installationId"] = m.installation_id;
  if (m.table_rows) {
    json tables = json::array();
    for (const auto& t : *m.table_rows) {
      tables.push_back({{"schema", t.schema}, {"table", t.table}, {"rows", t.rows}});
    }
    j["database"]["tableRows"] = std::move(tables);
  }
  // The signature is computed before the field exists. A key that is not 64 hex digits makes
  // manifest_signature return an empty string, which signature_matches never accepts.
  if (!m.signing_key.empty()) j["signature"] = manifest_signature(j, m.signing_key);
  return j.dump(2);
}

std::optional<BackupManifest> parse_manifest(std::string_view text, std::string& why) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    why = "manifest is not a JSON object";
    return std::nullopt;
  }
  // j.at and get throw on a missing or wrongly typed field; the catch below turns that into `why`.
  try {
    if (j.value("format", "") != "velmo-hub-backup") {
      why = "unknown format";
      return std::nullopt;
    }
    BackupManifest m;
    // Numbers are taken only as the whole numbers they must be: a fraction or a number beyond
    // the field's range is refused, not converted.
    const json& version = j.at("formatVersion");
    // For example, 2 is accepted, while -1, 2.5 and 2147483648 are refused.
    if (!version.is_number_unsigned() ||
        version.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
      why = "bad format version";
      return std::nullopt;
    }
    m.format_version = static_cast<int>(version.get<std::uint64_t>());
    m.created_at = j.at("createdAt").get<std::string>();
    m.app_version = j.value("appVersion", "");
    m.installation_id = j.value("installationId", "");
    if (j.contains("signature") && j["signature"].is_string())
      m.signature = j["signature"].get<std::string>();
    // Taken from the object exactly as read, unknown fields included, so content added after
    // signing changes the digest.
    m.content_digest = manifest_content_digest(j);
    // Without a database object, or without tableRows in it, table_rows stays empty. An empty but
    // present array instead gives an empty list.
    const json& database = j.contains("database") ? j["database"] : json();
    if (database.is_object() && database.contains("tableRows")) {
      const json& tables = database["tableRows"];
      if (!tables.is_array()) {
        why = "bad table row counts";
        return std::nullopt;
      }
      std::vector<TableRows> counts;
      for (const auto& t : tables) {
        if (!t.is_object() || !t.contains("schema") || !t["schema"].is_string() ||
            !t.contains("table") || !t["table"].is_string() || !t.contains("rows") ||
            !t["rows"].is_number_unsigned()) {
          why = "bad table row counts";
          return std::nullopt;
        }
        counts.push_back({t["schema"].get<std::string>(), t["table"].get<std::string>(),
                          t["rows"].get<std::uint64_t>()});
      }
      m.table_rows = std::move(counts);
    }
    // A manifest without a kind counts as manual.
    auto kind = kind_from_name(j.value("kind", "manual"));
    if (!kind) {
      why = "unknown kind";
      return std::nullopt;
    }
    m.kind = *kind;
    // Inline members must have unique names, and one of them must be the dump.
    if (m.format_version <= kInlineMembersFormatVersion) {
      std::set<std::string> seen;
      bool has_dump = false;
      for (const auto& mem : j.at("members")) {
        auto am = member_from(mem, why);
        if (!am) return std::nullopt;
        if (!seen.insert(am->name).second) {
          why = "unsafe or repeated member name";
          return std::nullopt;
        }
        has_dump = has_dump || am->name == kDumpName;
        m.members.push_back(std::move(*am));
      }
      if (!has_dump) {
        why = "no database dump";
        return std::nullopt;
      }
    } else {
      const json& list = j.at("memberList");
      if (!list.is_object() || list.value("name", "") != kMemberListName) {
        why = "no member list";
        return std::nullopt;
      }
      // Renamed to the dump's name, a known file name, so member_from checks the size and checksum
      // as a file member's; the list's own name is put back below.
      json as_member = list;
      as_member["name"] = std::string(kDumpName);  // checked as a file member's record
      auto am = member_from(as_member, why);
      if (!am) return std::nullopt;
      m.member_list = {kMemberListName, am->size, am->sha256};
    }
    return m;
  } catch (const json::exception& e) {
    why = e.what();
    return std::nullopt;
  }
}
