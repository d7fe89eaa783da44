// Time stamps with their zone offset over the years 1-9999, durations in nanoseconds that saturate,
// and the text forms the program prints and reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace trevanik {

using Duration = std::chrono::nanoseconds;

struct CivilTime {
    int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int nsec = 0;
};

class GoTime {
  public:
    // The zero time: 0001-01-01T00:00:00Z, which also means "no time".
    GoTime() = default;
    GoTime(std::int64_t unixSec, std::int32_t nsec, std::int32_t offsetSec)
        : unixSec_(unixSec), nsec_(nsec), offsetSec_(offsetSec) {}

    // The current instant with the local zone's offset.
    static GoTime now();
    // The instant of a civil time read in the given offset.
    static GoTime fromCivil(const CivilTime& c, std::int32_t offsetSec);
    // The instant of a local wall-clock time: the first instant the clock shows it. A time that
    // the clock skips (a daylight-saving gap) means the instant the clock jumps past it; one it
    // shows twice means its first showing.
    static GoTime fromLocal(const CivilTime& c);

    bool isZero() const { return unixSec_ == kZeroUnix && nsec_ == 0; }
    std::int64_t unixSec() const { return unixSec_; }
    std::int32_t nsec() const { return nsec_; }
    std::int32_t offsetSec() const { return offsetSec_; }

    // The same instant expressed in the local zone.
    GoTime local() const;
    // The wall-clock fields in this time's own offset.
    CivilTime civil() const;
    // Day of the week of civil(), Sunday = 0.
    int weekday() const;

    GoTime add(Duration d) const;
    // a - b, saturating at the limits of a 64-bit nanosecond count.
    friend Duration sub(const GoTime& a, const GoTime& b);

    // Ordering and equality compare instants, not offsets.
    friend bool operator==(const GoTime& a, const GoTime& b) {
        return a.unixSec_ == b.unixSec_ && a.nsec_ == b.nsec_;
    }
    friend bool operator<(const GoTime& a, const GoTime& b) {
        return a.unixSec_ != b.unixSec_ ? a.unixSec_ < b.unixSec_ : a.nsec_ < b.nsec_;
    }
    friend bool operator>(const GoTime& a, const GoTime& b) { return b < a; }
    friend bool operator<=(const GoTime& a, const GoTime& b) { return !(b < a); }
    friend bool operator>=(const GoTime& a, const GoTime& b) { return !(a < b); }

    static constexpr std::int64_t kZeroUnix = -62135596800;

  private:
    std::int64_t unixSec_ = kZeroUnix;
    std::int32_t nsec_ = 0;
    std::int32_t offsetSec_ = 0;
};

Duration sub(const GoTime& a, const GoTime& b);

// "2006-01-02T15:04:05.999999999Z07:00": fraction without trailing zeros, "Z" for offset zero.
std::string formatRFC3339Nano(const GoTime& t);
// Accepts YYYY-MM-DDTHH:MM:SS(.fraction)?(Z|+HH:MM|-HH:MM) with range checks.
Result<GoTime> parseRFC3339(std::string_view text);

// Local wall-clock texts of an instant.
std::string formatClock(const GoTime& t);        // "15:04:05"
std::string formatLogPrefix(const GoTime& t);    // "2006/01/02 15:04:05 "
std::string formatFileStamp(const GoTime& t);    // "2006-01-02 15:04:05.000"
std::string formatBackupStamp(const GoTime& t);  // "2006-01-02T15-04-05.000"
std::string formatDate(const GoTime& t);         // "2006-01-02" in the time's own offset

// "1h2m3.5s", "1.5ms", "0s" and so on.
std::string durationString(Duration d);

// Day count since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(int year, int month, int day);
void civilFromDays(std::int64_t days, int& year, int& month, int& day);

}  // namespace trevanik
