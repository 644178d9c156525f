#include "backup/schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "backup/time_text.h"

namespace {

// Central European time with its daylight-saving rule, written out so no zone database is needed.
class CentralEuropeanTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) old_tz_ = tz;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static SystemTime at(const char* iso) { return parse_iso_utc(iso).value(); }

  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(CentralEuropeanTime, NextRunFallsOnTheRightLocalDay) {
  struct Case {
    const char* now;
    DailyTime run_at;
    const char* expected;
  } cases[] = {
      // 23:30 local: today's 03:00 has passed, so tomorrow's (the day changes in local time
      // while UTC is still on the same day).
      {"2026-12-13T22:30:00Z", {3, 0}, "2026-12-14T02:00:00.000Z"},
      // 00:30 local on the 14th, still the 13th in UTC: the run is later that same local day.
      {"2026-12-13T23:30:00Z", {3, 0}, "2026-12-14T02:00:00.000Z"},
      {"2026-12-13T01:00:00Z", {3, 0}, "2026-12-13T02:00:00.000Z"},
      // Exactly at the run time: the next one is a day later.
      {"2026-12-13T02:00:00Z", {3, 0}, "2026-12-14T02:00:00.000Z"},
      {"2026-12-31T22:00:00Z", {3, 0}, "2027-01-01T02:00:00.000Z"},
      {"2026-02-28T23:30:00Z", {0, 15}, "2026-03-01T23:15:00.000Z"},
      // Clocks go forward in the night of 28-29 March: 03:00 is then 01:00 UTC, not 02:00.
      {"2026-03-28T22:00:00Z", {3, 0}, "2026-03-29T01:00:00.000Z"},
      // And back in the night of 24-25 October.
      {"2026-10-24T21:30:00Z", {3, 0}, "2026-10-25T02:00:00.000Z"},
      {"2026-07-01T10:00:00Z", {23, 59}, "2026-07-01T21:59:00.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iso_utc(next_daily_run(at(c.now), c.run_at)), c.expected) << "now " << c.now;
  }
}

TEST_F(CentralEuropeanTime, LastRunIsTheLatestDueMoment) {
  EXPECT_EQ(iso_utc(last_daily_run(at("2026-12-13T01:00:00Z"), {3, 0})),
            "2026-12-12T02:00:00.000Z");
  EXPECT_EQ(iso_utc(last_daily_run(at("2026-12-13T02:00:00Z"), {3, 0})),
            "2026-12-13T02:00:00.000Z");
  EXPECT_EQ(iso_utc(last_daily_run(at("2027-01-01T00:30:00Z"), {3, 0})),
            "2026-12-31T02:00:00.000Z");
}

TEST(DailyTimeText, OnlyValidClockTimesAreAccepted) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {{"03:00", true},  {"00:00", true}, {"23:59", true},  {"24:00", false},
               {"03:60", false}, {"3:00", false}, {"03:0", false},  {"ab:cd", false},
               {"03-00", false}, {"", false},     {"03:00 ", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_daily_time(c.text).has_value(), c.valid) << c.text;
  }
  EXPECT_EQ(format_daily_time(*parse_daily_time("07:05")), "07:05");
}

TEST(IsoText, ReadsWhatItWritesAndRefusesTextWithoutZone) {
  auto t = parse_iso_utc("2026-12-13T13:40:05.250Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(iso_utc(*t), "2026-12-13T13:40:05.250Z");
  EXPECT_EQ(iso_utc(*parse_iso_utc("2026-12-13T13:40:05Z")), "2026-12-13T13:40:05.000Z");
  EXPECT_EQ(file_stamp_utc(*t), "20261213T134005Z");
  EXPECT_FALSE(parse_iso_utc("2026-12-13T13:40:05").has_value());
  EXPECT_FALSE(parse_iso_utc("2026-12-13T13:40:05+01:00").has_value());
  EXPECT_FALSE(parse_iso_utc("yesterday").has_value());
}

}  // namespace
