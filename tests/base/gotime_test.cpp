/*
 * Tests the Go-style time type. Covers RFC 3339 parsing and nanosecond formatting, rejection of
 * malformed or out-of-range text, the zero time, saturating subtraction, civil fields and weekday,
 * and the local-time stamps. Also covers converting local wall-clock readings across
 * daylight-saving changes, and Go's duration text. The local tests change the process zone: the
 * stamp test sets TZ and restores it itself, and the table test uses a LocalZone for each reading.
 */
#include "base/gotime.h"

#include <cstdlib>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

#include "tests/support/time_zone/local_zone.h"

namespace trevanik {
namespace {

TEST(GoTime, RFC3339RoundTrips) {
    // Output drops trailing fraction zeros and keeps at most nine fraction digits, and a +00:00
    // offset is written as Z.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2026-12-14T10:00:00Z", "2026-12-14T10:00:00Z"},
        {"2026-12-14T10:00:00.500000000+01:00", "2026-12-14T10:00:00.5+01:00"},
        {"2026-12-14T10:00:00.000Z", "2026-12-14T10:00:00Z"},
        {"2026-12-14T10:00:00.1234567891234Z", "2026-12-14T10:00:00.123456789Z"},
        {"2024-02-29T23:59:59-09:30", "2024-02-29T23:59:59-09:30"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
        {"2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00Z"},
    };
    for (const auto& [in, out] : cases) {
        auto t = parseRFC3339(in);
        ASSERT_TRUE(t.ok()) << in << ": " << t.error().text();
        EXPECT_EQ(formatRFC3339Nano(*t), out) << in;
    }
}

TEST(GoTime, RFC3339RejectsMalformedAndOutOfRange) {
    // Each string breaks one rule. The faults are: no time, a space or lowercase separator,
    // lowercase z, month 13, 29 February in a common year, hour 24, minute or second 60, offset
    // hour 24, an empty fraction, an offset without a colon, trailing text, and a missing offset.
    for (const char* bad :
         {"", "2026-12-14", "2026-12-14 10:00:00Z", "2026-12-14t10:00:00Z", "2026-12-14T10:00:00z",
          "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z", "2026-12-14T24:00:00Z",
          "2026-12-14T10:60:00Z", "2026-12-14T10:00:60Z", "2026-12-14T10:00:00+24:00",
          "2026-12-14T10:00:00.Z", "2026-12-14T10:00:00+0100", "2026-12-14T10:00:00Zjunk",
          "2026-12-14T10:00:00"}) {
        EXPECT_FALSE(parseRFC3339(bad).ok()) << bad;
    }
}

TEST(GoTime, ZeroTimeMeansAbsentWhateverItsZone) {
    EXPECT_TRUE(GoTime().isZero());
    EXPECT_TRUE(parseRFC3339("0001-01-01T00:00:00Z")->isZero());
    // Only midnight of 1 January year 1 in UTC is zero; the same wall clock at +01:00 is a
    // different instant, an hour earlier. Equality compares instants, as the next check with two
    // offsets shows.
    EXPECT_FALSE(parseRFC3339("0001-01-01T00:00:00+01:00")->isZero());
    EXPECT_EQ(parseRFC3339("2026-01-01T01:00:00+01:00").value(),
              parseRFC3339("2026-01-01T00:00:00Z").value());
}

TEST(GoTime, SubSaturatesInsteadOfOverflowing) {
    auto far = parseRFC3339("0002-01-01T00:00:00Z").value();
    auto now = parseRFC3339("2026-12-14T10:00:00Z").value();
    // Year 2 to 2026 spans far more nanoseconds than an int64 holds (about 292 years' worth), so
    // the difference clamps to the int64 limits instead of wrapping.
    EXPECT_EQ(sub(now, far).count(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(sub(far, now).count(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(sub(now.add(std::chrono::milliseconds(1500)), now), std::chrono::milliseconds(1500));
    // Going back one nanosecond and subtracting gives exactly +1ns.
    EXPECT_EQ(sub(now, now.add(Duration(-1))), Duration(1));
}

TEST(GoTime, CivilFieldsAndWeekday) {
    // In UTC this instant is already 15 December, yet the civil fields and weekday below still
    // read 14 December, so they follow the time's own offset.
    auto t = parseRFC3339("2026-12-14T23:30:00-02:00").value();  // a Monday in its own zone
    CivilTime c = t.civil();
    EXPECT_EQ(c.year, 2026);
    EXPECT_EQ(c.day, 14);
    EXPECT_EQ(c.hour, 23);
    EXPECT_EQ(t.weekday(), 1);
    EXPECT_EQ(parseRFC3339("0001-01-01T00:00:00Z")->weekday(),
              1);  // 1 January of year 1 was a Monday
    EXPECT_EQ(formatDate(t), "2026-12-14");
}

TEST(GoTime, LocalWallClockFollowsTheZone) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    // Uses EXPECT rather than ASSERT up to the restore below, so a failure cannot leave TZ changed
    // for later tests.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // The same noon reading gets +01:00 in January and +02:00 in July, because fromLocal looks up
    // the offset in effect on that date.
    auto winter = GoTime::fromLocal({2026, 1, 10, 12, 0, 0, 0});
    auto summer = GoTime::fromLocal({2026, 7, 10, 12, 0, 0, 0});
    EXPECT_EQ(formatRFC3339Nano(winter), "2026-01-10T12:00:00+01:00");
    EXPECT_EQ(formatRFC3339Nano(summer), "2026-07-10T12:00:00+02:00");
    EXPECT_EQ(formatClock(parseRFC3339("2026-07-10T08:05:09Z").value()), "10:05:09");
    // Both stamps cut the fraction to milliseconds without rounding: .0429 becomes .042, not .043.
    EXPECT_EQ(formatFileStamp(parseRFC3339("2026-07-10T08:05:09.0429Z").value()),
              "2026-07-10 10:05:09.042");
    EXPECT_EQ(formatBackupStamp(parseRFC3339("2026-07-10T08:05:09.0429Z").value()),
              "2026-07-10T10-05-09.042");
    EXPECT_EQ(formatLogPrefix(parseRFC3339("2026-07-10T08:05:09Z").value()),
              "2026/07/10 10:05:09 ");
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// A wall-clock reading in a named zone, and the instant that fromLocal must return for it.
struct LocalReading {
    const char* zone;
    CivilTime reading;
    const char* instant;
};

// Clocks in 2026: Berlin skips 02:00-03:00 on 29 March and shows 02:00-03:00 twice on 25 October;
// Santiago skips 00:00-01:00 on 6 September and shows 23:00-24:00 twice on 4 April; Lord Howe
// skips 02:00-02:30 on 4 October and shows 01:30-02:00 twice on 5 April.
const LocalReading kLocalReadings[] = {
    {"Europe/Berlin", {2026, 3, 29, 1, 59, 59, 7}, "2026-03-29T01:59:59.000000007+01:00"},
    {"Europe/Berlin", {2026, 3, 29, 2, 0, 0, 0}, "2026-03-29T03:00:00+02:00"},
    {"Europe/Berlin", {2026, 3, 29, 2, 30, 0, 5}, "2026-03-29T03:00:00+02:00"},
    {"Europe/Berlin", {2026, 3, 29, 3, 0, 0, 0}, "2026-03-29T03:00:00+02:00"},
    {"Europe/Berlin", {2026, 10, 25, 2, 30, 0, 0}, "2026-10-25T02:30:00+02:00"},
    {"Europe/Berlin", {2026, 10, 25, 3, 0, 0, 0}, "2026-10-25T03:00:00+01:00"},
    {"America/Santiago", {2026, 9, 6, 0, 0, 0, 0}, "2026-09-06T01:00:00-03:00"},
    {"America/Santiago", {2026, 9, 6, 0, 59, 59, 0}, "2026-09-06T01:00:00-03:00"},
    {"America/Santiago", {2026, 9, 5, 23, 59, 59, 0}, "2026-09-05T23:59:59-04:00"},
    {"America/Santiago", {2026, 4, 4, 23, 30, 0, 0}, "2026-04-04T23:30:00-03:00"},
    {"America/Santiago", {2026, 4, 5, 0, 0, 0, 0}, "2026-04-05T00:00:00-04:00"},
    {"Australia/Lord_Howe", {2026, 10, 4, 2, 15, 0, 0}, "2026-10-04T02:30:00+11:00"},
    {"Australia/Lord_Howe", {2026, 4, 5, 1, 45, 0, 0}, "2026-04-05T01:45:00+11:00"},
    {"Australia/Lord_Howe", {2026, 4, 5, 2, 0, 0, 0}, "2026-04-05T02:00:00+10:30"},
};

// A reading inside a skipped span maps to the instant the clock jumps to, even with nanoseconds
// set: Berlin 02:30:00.000000005 on 29 March gives 03:00+02:00. A reading shown twice maps to its
// first showing, which still has the earlier offset: Berlin 02:30 on 25 October gives +02:00.
TEST(GoTime, ASkippedReadingIsTheJumpAndADoubledOneItsFirstShowing) {
    for (const auto& r : kLocalReadings) {
        // Each reading is converted while its own zone is in effect through zone.
        testing::LocalZone zone(r.zone);
        // Twice, and after a reading on the other side of the change: no answer depends on what
        // was asked before.
        EXPECT_EQ(formatRFC3339Nano(GoTime::fromLocal(r.reading)), r.instant) << r.zone;
        (void)GoTime::fromLocal({r.reading.year, r.reading.month, r.reading.day, 12, 0, 0, 0});
        EXPECT_EQ(formatRFC3339Nano(GoTime::fromLocal(r.reading)), r.instant) << r.zone;
    }
}

TEST(GoTime, DurationStrings) {
    using namespace std::chrono;
    // Below one second, the text uses one unit, ns, µs or ms, with a decimal fraction. From one
    // minute up, it spells every larger unit down to seconds, so two minutes is "2m0s". Both int64
    // extremes must print without overflow, and the minimum's magnitude is one nanosecond more
    // than the maximum's.
    const std::vector<std::pair<Duration, std::string>> cases = {
        {Duration(0), "0s"},
        {Duration(999), "999ns"},
        {Duration(1500), "1.5\u00b5s"},
        {microseconds(1500), "1.5ms"},
        {milliseconds(20), "20ms"},
        {seconds(15), "15s"},
        {milliseconds(31500), "31.5s"},
        {minutes(2), "2m0s"},
        {seconds(62), "1m2s"},
        {milliseconds(90500), "1m30.5s"},
        {hours(1), "1h0m0s"},
        {-seconds(3), "-3s"},
        {Duration(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
        {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
    };
    for (const auto& [d, want] : cases) EXPECT_EQ(durationString(d), want);
}

}  // namespace
}  // namespace trevanik
