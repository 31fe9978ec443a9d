// Time conversions: the "Z" form with milliseconds, the "+00:00" form, and RFC 3339 parsing.
#include "timestamps.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

bool near_now(int64_t ms) { return std::llabs(ms - db::now_ms()) < 5000; }

TEST(Time, MillisecondsToText) {
  struct Case {
    int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1500, "1970-01-01T00:00:01.500Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-1000, "1969-12-31T23:59:59.000Z"},
      {1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {253'402'300'800'000, "+10000-01-01T00:00:00.000Z"},
      {-62'167'219'200'000, "0000-01-01T00:00:00.000Z"},
      {-62'167'219'200'001, "-0001-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(db::ms_to_ts(c.ms), c.text) << c.ms;
}

TEST(Time, OutOfRangeCountsGiveTheCurrentTime) {
  for (int64_t ms : {INT64_MAX, INT64_MIN, int64_t{1} << 60}) {
    std::string t = db::ms_to_ts(ms);
    EXPECT_TRUE(near_now(db::ts_to_ms(t))) << t;
  }
}

TEST(Time, TextToMilliseconds) {
  struct Case {
    const char* text;
    int64_t ms;
  } cases[] = {
      {"1970-01-01T00:00:01.5Z", 1500},
      {"1970-01-01T01:00:00+01:00", 0},
      {"1969-12-31T19:00:00-05:00", 0},
      {"1970-01-01T00:00:00.999999999Z", 999},
      {"1970-01-01T00:00:00.1234567891234Z", 123},
      {"2023-11-14T22:13:20.123+00:00", 1'700'000'000'123},
      {"2023-11-14t22:13:20.123z", 1'700'000'000'123},
      {"2023-11-14 22:13:20.123Z", 1'700'000'000'123},
      {"1969-12-31T23:59:59.999Z", -1},
      {"1970-01-01T00:00:60Z", 60'000},
  };
  for (const Case& c : cases) EXPECT_EQ(db::ts_to_ms(c.text), c.ms) << c.text;
}

TEST(Time, UnreadableTextGivesTheCurrentTime) {
  for (const char* t :
       {"", "no time at all", "2023-11-14", "2023-11-14T22:13:20", "2023-02-30T00:00:00Z",
        "2023-11-14T24:00:00Z", "2023-11-14T22:13:20.Z", " 2023-11-14T22:13:20Z",
        "2023-11-14T22:13:20Z ", "2023-11-14T22:13:20+0100", "2023-1-14T22:13:20Z"}) {
    EXPECT_FALSE(db::parse_rfc3339(t)) << t;
    EXPECT_TRUE(near_now(db::ts_to_ms(t))) << t;
  }
}

TEST(Time, RoundTripOfZForm) {
  for (int64_t ms : {int64_t{0}, int64_t{-1}, int64_t{1'700'000'000'123}, int64_t{-86'400'001}})
    EXPECT_EQ(db::ts_to_ms(db::ms_to_ts(ms)), ms);
}

TEST(Time, OffsetFormUsesAsManyFractionDigitsAsNeeded) {
  struct Case {
    db::Instant t;
    const char* text;
  } cases[] = {
      {{0, 0}, "1970-01-01T00:00:00+00:00"},
      {{1, 500'000'000}, "1970-01-01T00:00:01.500+00:00"},
      {{1, 123'456'000}, "1970-01-01T00:00:01.123456+00:00"},
      {{1, 123'456'789}, "1970-01-01T00:00:01.123456789+00:00"},
      {{1, 1}, "1970-01-01T00:00:01.000000001+00:00"},
      {{-1, 0}, "1969-12-31T23:59:59+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db::format_rfc3339_offset(c.t), c.text);
    auto back = db::parse_rfc3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
  EXPECT_EQ(db::Instant::from_ms(-1), (db::Instant{-1, 999'000'000}));
  EXPECT_EQ(db::Instant::from_ms(-1).to_ms(), -1);
  EXPECT_TRUE(near_now(db::ts_to_ms(db::now_rfc3339_offset())));
}

}  // namespace
