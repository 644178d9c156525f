// The hub server's backup manifest parser, fed with any text a backup file could hold as its
// "manifest.json".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "backup/manifest.h"

namespace {

bool same(const BackupManifest& a, const BackupManifest& b) {
  if (a.format_version != b.format_version || a.created_at != b.created_at ||
      a.app_version != b.app_version || a.installation_id != b.installation_id ||
      a.kind != b.kind || a.members.size() != b.members.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.members.size(); ++i) {
    const ArchiveMember& x = a.members[i];
    const ArchiveMember& y = b.members[i];
    if (x.name != y.name || x.size != y.size || x.sha256 != y.sha256) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;
  const std::optional<BackupManifest> manifest = parse_manifest(text, why);
  if (!manifest) {
    if (why.empty()) std::abort();
    return 0;
  }
  // Whatever it accepts can only place members inside the restore's folders, once each, with a
  // database dump among them.
  std::set<std::string> names;
  bool has_dump = false;
  for (const ArchiveMember& member : manifest->members) {
    if (!safe_member_name(member.name) || !names.insert(member.name).second) std::abort();
    has_dump = has_dump || member.name == kDumpName;
  }
  if (!has_dump) std::abort();
  // What the hub writes of an accepted manifest reads back the same.
  std::string again_why;
  const std::optional<BackupManifest> again = parse_manifest(manifest_text(*manifest), again_why);
  if (!again || !same(*manifest, *again)) std::abort();
  return 0;
}
