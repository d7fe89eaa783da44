/*
 * Converts between instants (seconds since 1970 plus nanoseconds, carrying a zone offset) and
 * calendar fields, and writes and reads the program's text forms of times and durations. Every
 * calendar conversion rests on daysFromCivil and civilFromDays: fromCivil joins the fields and
 * then subtracts the offset, while civil and weekday add the offset before splitting. Local
 * offsets come from localtime_r, so results follow the process's zone setting; fromLocal inverts
 * that function by probing it. Durations saturate in sub and print in the largest unit that fits.
 */
#include "base/gotime.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace trevanik {

namespace {

constexpr std::int64_t kNsPerSec = 1'000'000'000;

// The offset east of UTC, in seconds, that the C library reports for that instant; 0 when
// localtime_r fails.
std::int32_t localOffsetAt(std::int64_t unixSec) {
    std::time_t tt = static_cast<std::time_t>(unixSec);
    std::tm tm{};
    if (localtime_r(&tt, &tm) == nullptr) return 0;
    return static_cast<std::int32_t>(tm.tm_gmtoff);
}

bool isLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysIn(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12, since kDays is indexed from zero.
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n ASCII digits from pos; false when the text is too short or any byte is not a
// digit, and out is then left untouched.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

}  // namespace

// Counts years from March so the leap day falls last in each year, with era as floor division into
// 400-year cycles of 146097 days. Trace 1970-01-01: y=1969, era 4, yoe 369, doy 306, doe 135080,
// and 584388 + 135080 - 719468 = 0.
std::int64_t daysFromCivil(int y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil: rebase to the same March-based eras, find the year of era and the day
// from March, then move January and February into the next calendar year. z=0 gives 1970-01-01.
void civilFromDays(std::int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

GoTime GoTime::now() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return GoTime(ts.tv_sec, static_cast<std::int32_t>(ts.tv_nsec), localOffsetAt(ts.tv_sec));
}

GoTime GoTime::fromCivil(const CivilTime& c, std::int32_t offsetSec) {
    // Fields are not normalised or range-checked. The offset is subtracted because a reading at
    // +01:00 comes an hour before the same reading in UTC: 2000-01-01T00:00 at 3600 gives
    // 946684800 - 3600.
    std::int64_t secs = daysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 +
                        c.minute * 60 + c.second - offsetSec;
    return GoTime(secs, c.nsec, offsetSec);
}

GoTime GoTime::fromLocal(const CivilTime& c) {
    // The reading as a count of seconds, as if the zone were UTC: an instant shows it when the
    // instant plus the offset in force then equals it.
    const std::int64_t wall = fromCivil(c, 0).unixSec();
    // Offsets in force from a day before to a day after cover every change that can matter.
    const std::int32_t offsets[] = {localOffsetAt(wall - 86400), localOffsetAt(wall),
                                    localOffsetAt(wall + 86400)};
    // A candidate is valid only if its offset really is in force at the instant it implies.
    // Keeping the earliest maps a reading shown twice to its first showing.
    std::optional<std::int64_t> first;
    for (std::int32_t offset : offsets) {
        const std::int64_t at = wall - offset;
        if (localOffsetAt(at) == offset && (!first || at < *first)) first = at;
    }
    if (first) return GoTime(*first, c.nsec, localOffsetAt(*first));
    // The clock jumps over the reading: the instant of the jump, the first whose reading is
    // later. Before it the reading is earlier, so a search between the two offsets finds it.
    const auto [low, high] = std::minmax({offsets[0], offsets[1], offsets[2]});
    // Bisects down to one second, moving before while the reading at mid is still earlier than
    // wall. With offsets of 3600 and 7200 the span is 3600 seconds, which takes about 12 steps.
    std::int64_t before = wall - high;
    std::int64_t after = wall - low;
    while (after - before > 1) {
        const std::int64_t mid = before + (after - before) / 2;
        if (mid + localOffsetAt(mid) < wall) {
            before = mid;
        } else {
            after = mid;
        }
    }
    // Nanoseconds are dropped because the result is the second of the jump, not the reading.
    return GoTime(after, 0, localOffsetAt(after));
}

GoTime GoTime::local() const {
    return GoTime(unixSec_, nsec_, localOffsetAt(unixSec_));
}

CivilTime GoTime::civil() const {
    std::int64_t secs = unixSec_ + offsetSec_;
    // Floor division, so rem stays in 0 to 86399. secs = -1 gives days -1 and rem 86399, that is
    // 1969-12-31 23:59:59.
    std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    std::int64_t rem = secs - days * 86400;
    CivilTime c;
    civilFromDays(days, c.year, c.month, c.day);
    c.hour = static_cast<int>(rem / 3600);
    c.minute = static_cast<int>(rem % 3600 / 60);
    c.second = static_cast<int>(rem % 60);
    c.nsec = nsec_;
    return c;
}

int GoTime::weekday() const {
    std::int64_t secs = unixSec_ + offsetSec_;
    std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    // 1970-01-01 was a Thursday.
    std::int64_t wd = (days + 4) % 7;
    // % truncates toward zero, so days before 1970 can give a negative wd. days = -5 gives -1,
    // then 6 (Saturday).
    return static_cast<int>(wd < 0 ? wd + 7 : wd);
}

GoTime GoTime::add(Duration d) const {
    std::int64_t ns = d.count();
    // Both / and % truncate toward zero, so the carry below keeps the fraction in 0 to 999999999
    // when nsec_ already is. nsec 100000000 plus -0.5 s gives frac -400000000, so secs drops by
    // one and frac becomes 600000000.
    std::int64_t secs = unixSec_ + ns / kNsPerSec;
    std::int64_t frac = nsec_ + ns % kNsPerSec;
    if (frac >= kNsPerSec) {
        ++secs;
        frac -= kNsPerSec;
    } else if (frac < 0) {
        --secs;
        frac += kNsPerSec;
    }
    return GoTime(secs, static_cast<std::int32_t>(frac), offsetSec_);
}

Duration sub(const GoTime& a, const GoTime& b) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const std::int64_t secs = a.unixSec_ - b.unixSec_;  // fits: years 1-9999 span ~3e11 s
    std::int64_t ns = 0;
    // The product overflows for gaps beyond about 292 years. The nanosecond difference adds at
    // most ±1e9, and the sign of secs picks which limit to return.
    if (__builtin_mul_overflow(secs, kNsPerSec, &ns) ||
        __builtin_add_overflow(ns, static_cast<std::int64_t>(a.nsec_ - b.nsec_), &ns)) {
        return Duration(secs < 0 ? kMin : kMax);
    }
    return Duration(ns);
}

std::string formatRFC3339Nano(const GoTime& t) {
    CivilTime c = t.civil();
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month,
                                  c.day, c.hour, c.minute, c.second);
    if (c.nsec != 0) {
        // Nine digits with trailing zeros dropped: 500000000 prints ".5".
        std::string frac = fmt::format("{:09d}", c.nsec);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    int off = t.offsetSec();
    if (off == 0) {
        out += "Z";
    } else {
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        // Seconds of the offset below a minute are not printed; -19800 prints "-05:30".
        out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off % 3600 / 60);
    }
    return out;
}

Result<GoTime> parseRFC3339(std::string_view s) {
    auto bad = [&] { return Error(fmt::format("parsing time \"{}\": invalid RFC 3339 time", s)); };
    CivilTime c;
    // The layout is fixed through position 18, and a size of at least 20 leaves room for at least
    // one zone character ("Z").
    if (s.size() < 20 || !digits(s, 0, 4, c.year) || s[4] != '-' || !digits(s, 5, 2, c.month) ||
        s[7] != '-' || !digits(s, 8, 2, c.day) || s[10] != 'T' || !digits(s, 11, 2, c.hour) ||
        s[13] != ':' || !digits(s, 14, 2, c.minute) || s[16] != ':' ||
        !digits(s, 17, 2, c.second)) {
        return bad();
    }
    if (c.month < 1 || c.month > 12)
        return Error(fmt::format("parsing time \"{}\": month out of range", s));
    if (c.day < 1 || c.day > daysIn(c.year, c.month))
        return Error(fmt::format("parsing time \"{}\": day out of range", s));
    if (c.hour > 23) return Error(fmt::format("parsing time \"{}\": hour out of range", s));
    if (c.minute > 59) return Error(fmt::format("parsing time \"{}\": minute out of range", s));
    // A leap second (60) is rejected.
    if (c.second > 59) return Error(fmt::format("parsing time \"{}\": second out of range", s));
    std::size_t pos = 19;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        int ns = 0, n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits past the ninth are consumed but ignored, which truncates rather than rounds.
            if (n < 9) {
                ns = ns * 10 + (s[pos] - '0');
                ++n;
            }
            ++pos;
        }
        if (pos == start) return bad();
        // Scales the digits read to nanoseconds: ".5" gives ns 5 with n 1, then 500000000.
        while (n < 9) {
            ns *= 10;
            ++n;
        }
        c.nsec = ns;
    }
    if (pos >= s.size()) return bad();
    std::int32_t offset = 0;
    if (s[pos] == 'Z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh = 0, om = 0;
        // digits checks the bounds of the hour; the pos + 3 test guards the index before ':' is
        // read.
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om)) {
            return bad();
        }
        if (oh > 23 || om > 59)
            return Error(fmt::format("parsing time \"{}\": time zone offset out of range", s));
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return bad();
    }
    // Any text after the zone makes the time invalid.
    if (pos != s.size()) return bad();
    return GoTime::fromCivil(c, offset);
}

namespace {
// Breaks the instant into local-zone fields, ignoring the time's own offset; tm holds no
// nanoseconds, so callers take them from t.
std::tm localTm(const GoTime& t) {
    std::time_t tt = static_cast<std::time_t>(t.unixSec());
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}
}  // namespace

std::string formatClock(const GoTime& t) {
    std::tm tm = localTm(t);
    return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string formatLogPrefix(const GoTime& t) {
    std::tm tm = localTm(t);
    return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string formatFileStamp(const GoTime& t) {
    std::tm tm = localTm(t);
    // Milliseconds are truncated, not rounded.
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       t.nsec() / 1'000'000);
}

std::string formatBackupStamp(const GoTime& t) {
    std::tm tm = localTm(t);
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       t.nsec() / 1'000'000);
}

// Unlike the formats above, this uses the time's own offset rather than the local zone.
std::string formatDate(const GoTime& t) {
    CivilTime c = t.civil();
    return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

namespace {
// Writes v / 10^prec with the fraction's trailing zeros removed.
std::string fracString(std::uint64_t v, int prec) {
    // scale is 10^prec. With v = 1500 and prec 3 the result is "1.5".
    std::uint64_t scale = 1;
    for (int i = 0; i < prec; ++i) scale *= 10;
    std::string out = std::to_string(v / scale);
    std::uint64_t frac = v % scale;
    if (frac != 0) {
        // Zero-padded to prec digits so the leading zeros stay: 1005 with prec 3 gives "1.005".
        std::string f = fmt::format("{:0{}d}", frac, prec);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += "." + f;
    }
    return out;
}
}  // namespace

std::string durationString(Duration d) {
    std::int64_t ns = d.count();
    if (ns == 0) return "0s";
    bool neg = ns < 0;
    std::uint64_t u =
        neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
    std::string out;
    if (u < 1000) {
        out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
        out = fracString(u, 3) + "\u00b5s";
    } else if (u < 1'000'000'000) {
        out = fracString(u, 6) + "ms";
    } else {
        // 3723500000000 ns gives h 1, m 2, s 3 and fraction 500000000, so "1h2m3.5s".
        std::uint64_t secsTotal = u / 1'000'000'000;
        std::uint64_t fracNs = u % 1'000'000'000;
        std::uint64_t h = secsTotal / 3600, m = secsTotal % 3600 / 60, s = secsTotal % 60;
        std::string secs = fracString(s * 1'000'000'000 + fracNs, 9) + "s";
        if (h > 0) {
            // Once hours are shown, zero minutes and seconds still print: 3600 s gives "1h0m0s".
            out = std::to_string(h) + "h" + std::to_string(m) + "m" + secs;
        } else if (m > 0) {
            out = std::to_string(m) + "m" + secs;
        } else {
            out = secs;
        }
    }
    return neg ? "-" + out : out;
}

}  // namespace trevanik
