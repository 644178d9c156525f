#pragma once
// The daily automatic backup: when it next runs, from a local time of day. Local time follows the
// machine's time zone (TZ), so the run keeps its wall-clock hour across daylight-saving changes.

#include <chrono>
#include <optional>
#include <string>

using SystemTime = std::chrono::system_clock::time_point;

struct DailyTime {
  int hour = 3;
  int minute = 0;
};

// "HH:MM" on the 24-hour clock; nothing for any other text.
std::optional<DailyTime> parse_daily_time(const std::string& text);
std::string format_daily_time(DailyTime t);

// The first moment strictly after `after` whose local time is `at`.
SystemTime next_daily_run(SystemTime after, DailyTime at);
// The last moment at or before `now` whose local time is `at`.
SystemTime last_daily_run(SystemTime now, DailyTime at);
