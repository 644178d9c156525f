/*
 * Converts system_clock time points to and from UTC text with millisecond precision, and to a
 * compact stamp for file names. Both formatters take their calendar fields from the same gmtime_r
 * step. The parser reverses the ISO form by reading the fields, an optional fraction and a
 * mandatory trailing Z, then rebuilding the instant with timegm.
 */
#include "backup/time_text.h"

#include <cstdio>
#include <ctime>

namespace {

// Gives calendar fields in UTC for whole seconds. The fraction of a second is handled by the
// callers.
std::tm utc_fields(SystemTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm out{};
  gmtime_r(&secs, &out);
  return out;
}

}  // namespace

std::string iso_utc(SystemTime t) {
  std::tm f = utc_fields(t);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // For instants before the epoch the remainder is negative, so 1000 is added to keep it between 0
  // and 999.
  if (millis < 0) millis += 1000;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &f);
  char out[40];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(millis));
  return out;
}

std::string file_stamp_utc(SystemTime t) {
  std::tm f = utc_fields(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &f);
  return buf;
}

std::optional<SystemTime> parse_iso_utc(const std::string& text) {
  std::tm f{};
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &f.tm_year, &f.tm_mon, &f.tm_mday,
                  &f.tm_hour, &f.tm_min, &f.tm_sec, &consumed) != 6) {
    return std::nullopt;
  }
  std::size_t pos = static_cast<std::size_t>(consumed);
  int millis = 0;
  // A fraction of any length is accepted, but only its first three digits count. Shorter ones are
  // scaled up, so ".5" becomes 500 ms and ".1234" becomes 123 ms. A dot with no digits is
  // rejected.
  if (pos < text.size() && text[pos] == '.') {
    int digits = 0;
    for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
      if (digits < 3) millis = millis * 10 + (text[pos] - '0');
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 3; ++digits) millis *= 10;
  }
  // Exactly one character may remain after the fields and the fraction, and it must be 'Z'.
  // Offsets and any trailing text are rejected.
  if (pos + 1 != text.size() || text[pos] != 'Z') return std::nullopt;
  // struct tm counts years from 1900 and months from 0. timegm reads the fields as UTC, not local
  // time.
  f.tm_year -= 1900;
  f.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&f)) + std::chrono::milliseconds(millis);
}
