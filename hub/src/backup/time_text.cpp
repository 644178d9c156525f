#include "backup/time_text.h"

#include <cstdio>
#include <ctime>

namespace {

std::tm utc_fields(SystemTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm out{};
  gmtime_r(&secs, &out);
  return out;
}

}  // namespace

std::string iso_utc(SystemTime t) {
  std::tm f = utc_fields(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &f);
  return buf;
}

std::string file_stamp_utc(SystemTime t) {
  std::tm f = utc_fields(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &f);
  return buf;
}

std::optional<SystemTime> parse_iso_utc(const std::string& text) {
  std::tm f{};
  char zone = 0;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &f.tm_year, &f.tm_mon, &f.tm_mday,
                  &f.tm_hour, &f.tm_min, &f.tm_sec, &zone, &consumed) != 7 ||
      zone != 'Z' || static_cast<std::size_t>(consumed) != text.size()) {
    return std::nullopt;
  }
  f.tm_year -= 1900;
  f.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&f));
}
