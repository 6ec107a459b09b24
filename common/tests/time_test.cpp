/*
 * Tests RFC 3339 formatting and parsing of time points, and the local time-of-day string.
 * to_rfc3339 writes the zone as Z or +00:00 and uses the fewest of 0, 3, 6 or 9 fraction digits
 * that hold the value exactly. parse_rfc3339 must read each written form back to the same point.
 * read_rfc3339 states why a text is refused, and parse_rfc3339 gives an empty result for the same
 * texts.
 */
#include "common/time.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

using common::Offset;
using namespace std::chrono;

TEST(Rfc3339, FractionUsesFewestOfThreeSixOrNineDigits) {
  const common::TimePoint base =
      sys_days{year{2026} / 12 / 14} + hours{13} + minutes{5} + seconds{9};
  struct Case {
    nanoseconds frac;
    Offset offset;
    const char* text;
  } cases[] = {
      {nanoseconds{0}, Offset::PlusZero, "2026-12-14T13:05:09+00:00"},
      {nanoseconds{0}, Offset::Z, "2026-12-14T13:05:09Z"},
      {milliseconds{120}, Offset::Z, "2026-12-14T13:05:09.120Z"},
      {microseconds{120001}, Offset::Z, "2026-12-14T13:05:09.120001Z"},
      {nanoseconds{1}, Offset::PlusZero, "2026-12-14T13:05:09.000000001+00:00"},
  };
  for (const auto& c : cases) {
    // 120 ms fits in three digits, 120001 µs needs six, and a single nanosecond needs nine.
    EXPECT_EQ(common::to_rfc3339(base + c.frac, c.offset), c.text);
    auto back = common::parse_rfc3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, base + c.frac) << c.text;
  }
}

TEST(Rfc3339, ParsesOffsetsAndRefusesMalformedText) {
  auto t = common::parse_rfc3339("2026-12-14T15:05:09+02:00");
  ASSERT_TRUE(t);
  // The +02:00 offset is subtracted, so 15:05 at that offset is 13:05 in UTC.
  EXPECT_EQ(common::to_rfc3339(*t, Offset::Z), "2026-12-14T13:05:09Z");
  // Lowercase t and z are accepted, as is a one-digit fraction.
  EXPECT_TRUE(common::parse_rfc3339("2026-12-14t13:05:09.5z"));
  // The edges of what a nanosecond time point holds still read.
  EXPECT_TRUE(common::parse_rfc3339("2262-01-01T00:00:00Z"));
  EXPECT_TRUE(common::parse_rfc3339("1678-01-01T00:00:00Z"));
  // Each refusal has a fixed reason. Too-short text ends prematurely, while a wrong separator, a
  // one-digit month or an empty fraction is an invalid character. Month 13, hour 24, 30 February
  // and years outside the span are out of range, and anything after the zone is trailing input.
  const std::pair<const char*, const char*> bad[] = {
      {"", "premature end of input"},
      {"2026-12-14", "premature end of input"},
      {"2026-12-14T13:05:09", "premature end of input"},
      {"2026-12-14T13:05:09.", "premature end of input"},
      {"2026-12-14T13:05:09.Z", "input contains invalid characters"},
      {"2026-1-14T13:05:09Z", "input contains invalid characters"},
      {"2026-12-14X13:05:09Z", "input contains invalid characters"},
      {"2026-13-14T13:05:09Z", "input is out of range"},
      {"2026-12-14T24:05:09Z", "input is out of range"},
      {"2026-02-30T00:00:00Z", "input is out of range"},
      {"4069-01-01T00:00:00Z", "input is out of range"},
      {"1600-01-01T00:00:00Z", "input is out of range"},
      {"9999-12-31T23:59:59-23:59", "input is out of range"},
      {"2026-12-14T13:05:09Zjunk", "trailing input"},
  };
  for (const auto& [text, message] : bad) {
    EXPECT_FALSE(common::parse_rfc3339(text)) << text;
    auto read = common::read_rfc3339(text);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error().message, message) << text;
  }
}

}  // namespace

TEST(Time, LocalTimeOfDayFollowsTheZone) {
  // setenv may overwrite the storage getenv points to, so the old zone is copied first.
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  // The .75 seconds are dropped in the result, which shows whole seconds only.
  const auto moment = *common::parse_rfc3339("2026-03-28T23:05:09.75Z");
  // POSIX TZ strings give zones west of UTC a positive offset. So "XYZ-2" is two hours ahead,
  // landing at 01:05 the next day, and "XYZ5" is five hours behind.
  for (const auto& [zone, clock] : {std::pair{"UTC0", "23:05:09"}, std::pair{"XYZ-2", "01:05:09"},
                                    std::pair{"XYZ5", "18:05:09"}}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    EXPECT_EQ(common::local_time_of_day(moment), clock) << zone;
  }
  // Restoring TZ and calling tzset again lets later tests see the original zone.
  old ? ::setenv("TZ", old->c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
}
