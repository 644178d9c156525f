// Reading a backup file's manifest: what a damaged or hand-made file may put in its numbers.

#include "backup/manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

BackupManifest sample() {
  BackupManifest m;
  m.format_version = kInlineMembersFormatVersion;  // what earlier versions wrote
  m.created_at = "2026-12-13T10:00:00Z";
  m.app_version = "0.1.0";
  m.installation_id = "inst-1";
  m.members = {{"database.dump", 1700, std::string(64, 'a')},
               {"objects/bucket/", 0, ""},
               {"objects/bucket/a.txt", 13, std::string(64, 'b')}};
  return m;
}

TEST(Manifest, AManifestWrittenIsReadBack) {
  std::string why;
  auto read = parse_manifest(manifest_text(sample()), why);
  ASSERT_TRUE(read) << why;
  EXPECT_EQ(read->format_version, kInlineMembersFormatVersion);
  EXPECT_EQ(read->installation_id, "inst-1");
  ASSERT_EQ(read->members.size(), 3u);
  EXPECT_EQ(read->members[0].size, 1700u);
  EXPECT_EQ(read->members[2].sha256, std::string(64, 'b'));
}

TEST(Manifest, NumbersOutsideTheirFieldAreRefusedNotConverted) {
  // Sizes and the format version come from the file; a fraction, a negative number or one too
  // large for its field once became a wrong size or undefined behaviour in the conversion.
  struct Case {
    const char* field;
    nlohmann::json value;
  };
  const Case cases[] = {
      {"size", 1.7e65},        {"size", -13},
      {"size", 13.5},          {"size", "13"},
      {"formatVersion", 1e30}, {"formatVersion", 1.5},
      {"formatVersion", -1},   {"formatVersion", 4294967297LL},
  };
  for (const auto& c : cases) {
    nlohmann::json doc = nlohmann::json::parse(manifest_text(sample()));
    if (std::string(c.field) == "size") {
      doc["members"][0]["size"] = c.value;
    } else {
      doc["formatVersion"] = c.value;
    }
    std::string why;
    EXPECT_FALSE(parse_manifest(doc.dump(), why)) << c.field << " = " << c.value.dump();
    EXPECT_FALSE(why.empty());
  }
}

TEST(Manifest, MemberLinesReadBackAndRefuseWhatIsNotAMember) {
  std::string why;
  for (const ArchiveMember& member : sample().members) {
    auto read = parse_member_line(member_line(member), why);
    ASSERT_TRUE(read) << why;
    EXPECT_EQ(read->name, member.name);
    EXPECT_EQ(read->size, member.size);
    EXPECT_EQ(read->sha256, member.sha256);
  }
  const char* bad[] = {
      "",
      "{}",
      "[1]",
      R"({"name":"../x","size":1,"sha256":"aa"})",
      R"({"name":"objects/a","size":-1,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"})",
      R"({"name":"objects/a","size":1})",
  };
  for (const char* line : bad) EXPECT_FALSE(parse_member_line(line, why)) << line;
  // A manifest of the newer format names the list and its checksum instead of the members.
  BackupManifest m = sample();
  m.format_version = kBackupFormatVersion;
  m.member_list = {kMemberListName, 4096, std::string(64, 'c')};
  auto read = parse_manifest(manifest_text(m), why);
  ASSERT_TRUE(read) << why;
  EXPECT_TRUE(read->members.empty());
  EXPECT_EQ(read->member_list.size, 4096u);
  EXPECT_EQ(read->member_list.sha256, std::string(64, 'c'));
}

}  // namespace

namespace {

// The tables' row counts: read back as written, absent in older manifests (nothing to compare
// then), and refused when a hand-made file puts something else there.
TEST(Manifest, TableRowCountsAreOptionalAndChecked) {
  BackupManifest m = sample();
  std::string why;
  auto older = parse_manifest(manifest_text(m), why);
  ASSERT_TRUE(older) << why;
  EXPECT_FALSE(older->table_rows);

  m.table_rows = std::vector<TableRows>{{"public", "orders", 3}, {"kitchen", "a.b", 0}};
  auto read = parse_manifest(manifest_text(m), why);
  ASSERT_TRUE(read) << why;
  EXPECT_EQ(read->table_rows, m.table_rows);

  for (const nlohmann::json& bad :
       {nlohmann::json("3"), nlohmann::json::array({{{"schema", "public"}, {"table", "orders"}}}),
        nlohmann::json::array({{{"schema", "public"}, {"table", "orders"}, {"rows", -1}}}),
        nlohmann::json::array({{{"schema", 1}, {"table", "orders"}, {"rows", 3}}})}) {
    nlohmann::json doc = nlohmann::json::parse(manifest_text(m));
    doc["database"]["tableRows"] = bad;
    EXPECT_FALSE(parse_manifest(doc.dump(), why)) << bad.dump();
  }
}

}  // namespace
