// Which automatic backups the retention rule removes: ordered by the time in their names, never
// the one just made.

#include "backup/retention.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

namespace fs = std::filesystem;

TEST(Retention, TheTimeInABackupsNameOrdersIt) {
  auto t = [](const char* name) { return backup_name_time(name); };
  ASSERT_TRUE(t("velmo-backup-20261213T134005Z.zip"));
  EXPECT_EQ(t("velmo-backup-20261213T134005Z.zip")->first,
            std::chrono::system_clock::from_time_t(1797169205));
  EXPECT_EQ(t("velmo-backup-20261213T134005Z-12.zip")->second, 12);
  EXPECT_LT(*t("velmo-backup-20261213T134005Z.zip"), *t("velmo-backup-20261213T134005Z-2.zip"));
  EXPECT_LT(*t("velmo-backup-20261213T134005Z-9.zip"), *t("velmo-backup-20261213T134006Z.zip"));
  for (const char* other : {"velmo-backup-latest.zip", "velmo-backup-20261313T000000Z.zip",
                            "velmo-backup-20261213T134005Z-.zip", "holiday-20261213T134005Z.zip",
                            "velmo-backup-20261213T134005Z.zip.partial"}) {
    EXPECT_FALSE(t(other)) << other;
  }
}

TEST(Retention, KeepsTheNewestByNameAndAlwaysTheOneJustMade) {
  const fs::path dir = "/backups";
  auto at = [&](const char* stamp) {
    return dir / (std::string("velmo-backup-") + stamp + ".zip");
  };
  std::vector<fs::path> all = {at("20261210T030000Z"), at("20261211T030000Z"),
                               at("20261212T030000Z"), at("20261212T030000Z-2"),
                               dir / "velmo-backup-unknown.zip"};
  struct Case {
    const char* what;
    fs::path just_made;
    int keep;
    std::vector<fs::path> pruned;
  } cases[] = {
      {"newest just made",
       at("20261212T030000Z-2"),
       2,
       {at("20261211T030000Z"), at("20261210T030000Z")}},
      // The clock was set back a year: the new backup's name is the oldest, yet it stays and the
      // newest others stay with it.
      {"clock set back",
       at("20251212T030000Z"),
       3,
       {at("20261211T030000Z"), at("20261210T030000Z")}},
      {"keep one",
       at("20261212T030000Z-2"),
       1,
       {at("20261212T030000Z"), at("20261211T030000Z"), at("20261210T030000Z")}},
      {"nothing just made", fs::path(), 2, {at("20261211T030000Z"), at("20261210T030000Z")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<fs::path> files = all;
    if (std::find(files.begin(), files.end(), c.just_made) == files.end() && !c.just_made.empty()) {
      files.push_back(c.just_made);
    }
    EXPECT_EQ(backups_to_prune(files, c.keep, c.just_made), c.pruned);
  }
}

}  // namespace
