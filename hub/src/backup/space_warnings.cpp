/*
 * measure_space reads the newest backup's size from the names in the destination folder and the
 * free room on both disks. space_warnings_for turns those figures into the status's warning array.
 * A figure that could not be measured produces no warning for its disk.
 */
#include "backup/space_warnings.h"

#include "backup/retention.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

json space_warnings_for(const SpaceFigures& f) {
  json out = json::array();
  if (f.newest_backup_size && *f.newest_backup_size > 0 && f.dest_available) {
    // Integer division counts how many whole backups still fit: 5 GB free with a 3 GB backup gives
    // 1, below 2, so a warning. With no size, a size of 0, or no free figure, nothing is checked.
    const std::uint64_t left = *f.dest_available / *f.newest_backup_size;
    if (left < kBackupsAhead) {
      out.push_back({{"kind", "DEST_FOLDER"}, {"folder", f.dest_folder}, {"backupsLeft", left}});
    }
  }
  if (f.data_available && f.data_capacity) {
    // Low under 2 GiB or under a tenth of capacity: 9 GB free of 100 GB gives 900 < 1000, which is
    // low.
    const bool low = *f.data_available < kDataDiskLowBytes ||
                     *f.data_available * 100 < *f.data_capacity * kDataDiskLowPercent;
    if (low) out.push_back({{"kind", "DATA_DISK"}, {"freeBytes", *f.data_available}});
  }
  return out;
}

SpaceFigures measure_space(const fs::path& dest_dir, const fs::path& data_home) {
  SpaceFigures f;
  f.dest_folder = dest_dir.string();
  std::error_code ec;
  std::optional<std::pair<SystemTime, int>> newest;
  for (fs::directory_iterator it(dest_dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto t = backup_name_time(it->path().filename().string());
    // Only a name that parses and is later than the newest so far replaces it; the order in which
    // the folder lists its files does not matter.
    if (!t || (newest && *t <= *newest)) continue;
    std::error_code fe;
    auto size = it->is_regular_file(fe) ? fs::file_size(it->path(), fe) : 0;
    if (fe) continue;
    newest = t;
    f.newest_backup_size = size;
  }
  // If the disk cannot be measured, the figure stays empty.
  auto dest = fs::space(dest_dir, ec);
  if (!ec) f.dest_available = dest.available;
  auto data = fs::space(data_home, ec);
  if (!ec) {
    f.data_available = data.available;
    f.data_capacity = data.capacity;
  }
  return f;
}
