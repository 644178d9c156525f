#include "backup/schedule.h"

#include <ctime>

std::optional<DailyTime> parse_daily_time(const std::string& text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  for (std::size_t i : {0u, 1u, 3u, 4u}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  DailyTime t{(text[0] - '0') * 10 + (text[1] - '0'), (text[3] - '0') * 10 + (text[4] - '0')};
  if (t.hour > 23 || t.minute > 59) return std::nullopt;
  return t;
}

std::string format_daily_time(DailyTime t) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", t.hour, t.minute);
  return buf;
}

namespace {

// The moment `at` falls on the local calendar day of `day`, shifted by `day_offset` days. mktime
// normalises the day overflow (month and year ends) and picks the offset in force on that day.
SystemTime on_local_day(SystemTime day, int day_offset, DailyTime at) {
  std::time_t t = std::chrono::system_clock::to_time_t(day);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_mday += day_offset;
  local.tm_hour = at.hour;
  local.tm_min = at.minute;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

}  // namespace

SystemTime next_daily_run(SystemTime after, DailyTime at) {
  for (int offset = 0; offset <= 2; ++offset) {
    SystemTime candidate = on_local_day(after, offset, at);
    if (candidate > after) return candidate;
  }
  return on_local_day(after, 3, at);
}

SystemTime last_daily_run(SystemTime now, DailyTime at) {
  for (int offset = 0; offset >= -2; --offset) {
    SystemTime candidate = on_local_day(now, offset, at);
    if (candidate <= now) return candidate;
  }
  return on_local_day(now, -3, at);
}
