// Time stamps: log times, RFC 3339 both ways, HTTP dates.
#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "core/base/text.h"

namespace vezevodu::base {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

struct Tm {
  std::tm tm{};
  int64_t nanos = 0;
  long offset = 0;  // seconds east of UTC
};

// Breaks a time into calendar fields and nanoseconds, which every formatter here but
// FormatLocalTimeWithZone builds on.
Tm Split(TimePoint t, Zone zone) {
  const auto ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so times before 1970 need a correction to keep the fraction from
  // 0 to 999999999: -1 ns gives 0 s and -1 ns at first, then -1 s and 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  Tm out;
  std::time_t tt = static_cast<std::time_t>(secs);
  if (zone == Zone::kUTC) {
    gmtime_r(&tt, &out.tm);
  } else {
    localtime_r(&tt, &out.tm);
    // The offset is the one in force at that instant, daylight saving time included.
    out.offset = out.tm.tm_gmtoff;
  }
  out.nanos = frac;
  return out;
}

std::string DateTime(const std::tm& tm, char date_sep, char between) {
  return fmt::format("{:04d}{}{:02d}{}{:02d}{}{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, date_sep,
                     tm.tm_mon + 1, date_sep, tm.tm_mday, between, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

}  // namespace

std::string FormatLogTime(TimePoint t) {
  Tm x = Split(t, Zone::kLocal);
  return fmt::format("{}.{:06d}", DateTime(x.tm, '/', ' '), x.nanos / 1000);
}

std::string FormatLogTimeSeconds(TimePoint t) {
  return DateTime(Split(t, Zone::kLocal).tm, '/', ' ');
}

std::string FormatLocalTimeWithZone(int64_t unix_seconds) {
  std::tm tm{};
  const std::time_t tt = static_cast<std::time_t>(unix_seconds);
  if (localtime_r(&tt, &tm) == nullptr) return std::to_string(unix_seconds);
  return DateTime(tm, '/', ' ') + " " + (tm.tm_zone != nullptr ? tm.tm_zone : "");
}

std::string FormatClockMillis(TimePoint t) {
  Tm x = Split(t, Zone::kLocal);
  return fmt::format("{:02d}:{:02d}:{:02d}.{:03d}", x.tm.tm_hour, x.tm.tm_min, x.tm.tm_sec,
                     x.nanos / 1000000);
}

std::string FormatRFC3339(TimePoint t, Zone zone, int digits, bool trim) {
  Tm x = Split(t, zone);
  std::string out = DateTime(x.tm, '-', 'T');
  if (digits > 0) {
    // Padding to nine digits keeps the leading zeros: 1000 ns is "000001000", and six digits of it
    // are "000001". More than nine digits are never written.
    std::string frac = fmt::format("{:09d}", x.nanos).substr(0, static_cast<size_t>(digits));
    if (trim) {
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
    }
    if (!frac.empty()) out += "." + frac;
  }
  // A local zone with no offset is written with "Z" as well, not as +00:00.
  if (zone == Zone::kUTC || x.offset == 0) {
    out += 'Z';
  } else {
    long off = x.offset;
    char sign = off < 0 ? '-' : '+';
    // With the sign taken off first, hours and minutes divide as positive numbers: -5400 gives
    // '-', then 1 and 30, so "-01:30".
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

Result<TimePoint> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Errorf("parsing time {} as RFC 3339: invalid form", Quote(s)); };
  // Reads exactly `n` digits at `pos`; it checks the bounds itself and accepts no sign, so the
  // results are never negative.
  auto num = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (!IsDigit(s[i])) return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, mon, day, hour, min, sec;
  // The length test must come before the direct reads of s[4] and later positions. Date and time
  // take 19 characters, and a zone needs at least one more.
  if (!num(0, 4, year) || s.size() < 20 || s[4] != '-' || !num(5, 2, mon) || s[7] != '-' ||
      !num(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, hour) || s[13] != ':' ||
      !num(14, 2, min) || s[16] != ':' || !num(17, 2, sec)) {
    return bad();
  }
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 59) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && IsDigit(s[pos])) {
      // Digits after the ninth are passed over without being used, so `nanos` cannot overflow.
      // Shorter fractions are scaled up below: ".12" gives 12, then seven factors of ten make it
      // 120000000.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n, ++pos;
    }
    if (n == 0) return bad();
    for (int k = n; k < 9; ++k) nanos *= 10;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om)) {
      return bad();
    }
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Text left after the zone makes the whole stamp invalid.
  if (pos != s.size()) return bad();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm takes the fields as UTC whatever the process's time zone. An offset east of UTC is
  // subtracted: 12:20:30+02:00 less 7200 seconds is 10:20:30 UTC.
  const std::time_t secs = timegm(&tm) - offset;
  return TimePoint(std::chrono::seconds(secs)) + Duration(nanos);
}

std::string FormatHTTPDate(TimePoint t) {
  // Fixed English names keep the date independent of the locale; the tables start at Sunday and
  // January because tm_wday and tm_mon count from 0 there.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Tm x = Split(t, Zone::kUTC);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[x.tm.tm_wday],
                     x.tm.tm_mday, kMonths[x.tm.tm_mon], x.tm.tm_year + 1900, x.tm.tm_hour,
                     x.tm.tm_min, x.tm.tm_sec);
}

}  // namespace vezevodu::base
