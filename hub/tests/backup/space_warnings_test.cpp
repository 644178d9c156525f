// When the status warns that a disk is running out: fewer than two more backups of the newest's
// size in the automatic folder, less than 2 GB or a tenth free on the data disk.

#include "backup/space_warnings.h"

#include <gtest/gtest.h>

namespace {

using json = nlohmann::json;
constexpr std::uint64_t GB = 1ull << 30;
constexpr std::uint64_t MB = 1ull << 20;

TEST(SpaceWarnings, WarnOnlyBelowTheirThresholds) {
  struct Case {
    const char* what;
    SpaceFigures figures;
    json expected;
  } cases[] = {
      {"room for both", {"/usb", 300 * MB, 600 * MB, 50 * GB, 100 * GB}, json::array()},
      {"one more backup fits",
       {"/usb", 300 * MB, 599 * MB, 50 * GB, 100 * GB},
       {{{"kind", "DEST_FOLDER"}, {"folder", "/usb"}, {"backupsLeft", 1}}}},
      {"none fits",
       {"/usb", 300 * MB, 10 * MB, 50 * GB, 100 * GB},
       {{{"kind", "DEST_FOLDER"}, {"folder", "/usb"}, {"backupsLeft", 0}}}},
      {"no backup yet: nothing to measure by",
       {"/usb", std::nullopt, 0, 50 * GB, 100 * GB},
       json::array()},
      {"less than 2 GB free on a small data disk",
       {"/usb", std::nullopt, 0, 2 * GB - 1, 8 * GB},
       {{{"kind", "DATA_DISK"}, {"freeBytes", 2 * GB - 1}}}},
      {"less than a tenth free on a large data disk",
       {"/usb", std::nullopt, 0, 99 * GB, 1000 * GB},
       {{{"kind", "DATA_DISK"}, {"freeBytes", 99 * GB}}}},
      {"a tenth free on a large data disk",
       {"/usb", std::nullopt, 0, 100 * GB, 1000 * GB},
       json::array()},
      {"disks that could not be measured",
       {"/usb", 300 * MB, std::nullopt, std::nullopt, std::nullopt},
       json::array()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(space_warnings_for(c.figures), c.expected) << c.what;
  }
}

}  // namespace
