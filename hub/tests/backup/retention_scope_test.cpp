// Retention against real backups: another installation's automatic backups, and older ones that
// name no installation outside the hub's own folder, are never removed.

#include <zip.h>

#include <nlohmann/json.hpp>

#include "backup/archive_reader.h"
#include "backup/backup_fixture.h"

namespace velmo_test {
namespace {

using json = nlohmann::json;

// A copy of `backup` under `name` whose manifest names another installation, or none.
fs::path copy_as_made_by(const fs::path& backup, const fs::path& dir, const std::string& name,
                         const std::string& installation) {
  fs::path out = dir / name;
  fs::copy_file(backup, out);
  int err = 0;
  zip_t* za = zip_open(out.c_str(), 0, &err);
  EXPECT_NE(za, nullptr);
  zip_stat_t st;
  zip_stat(za, "manifest.json", 0, &st);
  std::string text(st.size, '\0');
  zip_file_t* f = zip_fopen(za, "manifest.json", 0);
  zip_fread(f, text.data(), st.size);
  zip_fclose(f);
  json manifest = json::parse(text);
  if (installation.empty()) {
    manifest.erase("installationId");
  } else {
    manifest["installationId"] = installation;
  }
  // libzip reads the buffer when the archive is closed.
  std::string replaced = manifest.dump();
  zip_source_t* src = zip_source_buffer(za, replaced.data(), replaced.size(), 0);
  zip_file_replace(za, static_cast<zip_uint64_t>(zip_name_locate(za, "manifest.json", 0)), src, 0);
  EXPECT_EQ(zip_close(za), 0);
  return out;
}

TEST_F(BackupFixture, RetentionLeavesOtherInstallationsBackupsAlone) {
  write_restaurant_data();
  const std::string other_id(32, 'f');
  for (bool default_folder : {true, false}) {
    SCOPED_TRACE(default_folder ? "the hub's own folder" : "an external folder");
    fs::path folder = default_folder ? service().default_dest_dir() : usb_;
    fs::create_directories(folder);
    ASSERT_EQ(service().configure({{"destDir", folder.string()}, {"retention", 1}}).status, 200);
    json first = service().run_automatic_backup();
    ASSERT_EQ(first["status"], "OK") << first.dump();
    fs::path mine = first.value("path", "");
    EXPECT_EQ(read_backup_manifest(mine).manifest->installation_id.size(), 32u);
    fs::path foreign = copy_as_made_by(mine, folder, "velmo-backup-20200101T000000Z.zip", other_id);
    fs::path unnamed = copy_as_made_by(mine, folder, "velmo-backup-20200101T000001Z.zip", "");

    json second = service().run_automatic_backup();
    ASSERT_EQ(second["status"], "OK") << second.dump();
    EXPECT_TRUE(fs::exists(second.value("path", ""))) << "the backup just made stays";
    EXPECT_FALSE(fs::exists(mine)) << "this installation's older backup goes";
    EXPECT_TRUE(fs::exists(foreign)) << "another installation's backup stays";
    // Without an identifier a backup counts as this installation's only in its own folder.
    EXPECT_EQ(fs::exists(unnamed), !default_folder);
  }
}

}  // namespace
}  // namespace velmo_test
