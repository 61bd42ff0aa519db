/*
 * Turns durations, times, strings and numbers into text, and reads durations and RFC 3339 times
 * back. Time points are formatted through Split, which breaks them into calendar fields,
 * nanoseconds and a zone offset; DateTime then lays the fields out for most of the forms.
 * Durations are handled as unsigned magnitudes with the sign kept apart. Both parsers demand that
 * the whole input is used up and return an error that quotes it.
 */
#include "agent/common/base/text.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

#include "agent/common/base/utf8.h"

namespace vezevodu::base {

namespace {

// 2^63 is one more than the largest int64_t. It is the magnitude of the smallest one, so a parser
// that lets it through must still turn down the positive case.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// Writes the fraction v / 10^prec (dropping trailing zeros and a bare point) in front of
// `out`; returns v / 10^prec.
uint64_t PrependFraction(std::string& out, uint64_t v, int prec) {
  std::string digits;
  // Digits come off the low end, so `print` stays false through the trailing zeros and turns true
  // at the first other digit. With v = 1500, prec = 3 and out = "ms", two zeros are dropped, out
  // becomes ".5ms" and 1 is returned.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // micro sign
    {"\xCE\xBCs", 1000},  // Greek mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60 * uint64_t{1000000000}},
    {"h", 3600 * uint64_t{1000000000}},
};

Error InvalidDuration(std::string_view orig) {
  return Errorf("time: invalid duration {}", Quote(orig));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

struct Tm {
  std::tm tm{};
  int64_t nanos = 0;
  long offset = 0;  // seconds east of UTC
};

Tm Split(TimePoint t, Zone zone) {
  const auto ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division rounds towards zero, so a time before 1970 leaves a negative remainder, which borrows
  // from the seconds: -1 ns gives 0 s and -1 ns, then -1 s and 999999999 ns.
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

bool IsPrintable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
  if (r >= 0xF0000) return false;                // supplementary private use
  return true;
}

}  // namespace

// Builds the text from the smallest unit up, inserting each part in front. 3661.5 s leaves ".5s"
// and 3661, then "1.5s" and 61, then "1m1.5s" and 1, and ends as "1h1m1.5s". Minutes and seconds
// below a larger unit are kept even at zero, so an hour reads "1h0m0s".
std::string FormatDuration(Duration d) {
  const int64_t v = d.count();
  uint64_t u = static_cast<uint64_t>(v);
  const bool neg = v < 0;
  // Negating as unsigned is defined for the smallest int64_t too, whose magnitude 2^63 has no
  // signed form.
  if (neg) u = ~u + 1;
  std::string out;
  if (u < 1000000000ULL) {
    int prec = 0;
    std::string unit;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0, unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3, unit = "\xC2\xB5s";
    } else {
      prec = 6, unit = "ms";
    }
    out = unit;
    u = PrependFraction(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

// Reads an optional sign, then one or more number-and-unit pairs whose values are added up, in any
// order and with repeats allowed: "1h30m" gives 3600 s + 1800 s. Only a lone 0 may go without a
// unit. The sign counts for the whole text; a later one would be taken as part of a unit name and
// rejected.
Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return InvalidDuration(orig);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return InvalidDuration(orig);
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (v > kMaxMagnitude / 10) return InvalidDuration(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return InvalidDuration(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Digits past the capacity of f are still stepped over, so that the unit name is found
        // after them, but they change neither f nor scale.
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return InvalidDuration(orig);
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    if (k == 0) return InvalidDuration(orig);
    const std::string_view name = s.substr(0, k);
    s.remove_prefix(k);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == name) unit = &u;
    }
    if (unit == nullptr) return InvalidDuration(orig);
    if (v > kMaxMagnitude / unit->ns) return InvalidDuration(orig);
    v *= unit->ns;
    if (f > 0) {
      // "1.5h" has f = 5 and scale = 10: 5 * (3.6e12 / 10) adds 1.8e12 ns, or 30 minutes. The cast
      // drops parts of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit->ns) / scale));
      if (v > kMaxMagnitude) return InvalidDuration(orig);
    }
    total += v;
    if (total > kMaxMagnitude) return InvalidDuration(orig);
  }
  // A magnitude of 2^63 is valid with a minus sign and gives the smallest int64_t; without one it
  // does not fit and is refused on the next line.
  if (neg) return Duration(static_cast<int64_t>(~total + 1));
  if (total > kMaxMagnitude - 1) return InvalidDuration(orig);
  return Duration(static_cast<int64_t>(total));
}

std::string FormatTimingDuration(Duration d) {
  // To the nearest millisecond, a tie away from zero (std::chrono::round would pick the even
  // neighbour): truncate towards zero, then step once more when at least half is left over.
  constexpr Duration kMs = std::chrono::milliseconds(1);
  const Duration rest = d % kMs;
  Duration rounded = d - rest;
  if (rest >= kMs / 2) rounded += kMs;
  if (rest <= -kMs / 2) rounded -= kMs;
  return FormatDuration(rounded);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const Rune rune = DecodeRune(s.substr(i));
    if (!rune.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    // As a number for the escapes below (fmt does not format char32_t as a number).
    const uint32_t r = rune.code;
    const size_t len = rune.size;
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", r);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace {

// Works on ASCII alone, whatever the locale, so the bytes of a multi-byte UTF-8 character pass
// unchanged.
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

std::string BracketList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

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
  // Fails when the year does not fit in tm_year; the plain number of seconds then takes the place
  // of the date.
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
    // Cut, not rounded, so the fraction cannot carry into the seconds: 999999999 ns with three
    // digits gives .999. Asking for more than nine digits still gives nine.
    std::string frac = fmt::format("{:09d}", x.nanos).substr(0, static_cast<size_t>(digits));
    if (trim) {
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
    }
    if (!frac.empty()) out += "." + frac;
  }
  // A local zone that is level with UTC at that time gets the Z too.
  if (zone == Zone::kUTC || x.offset == 0) {
    out += 'Z';
  } else {
    long off = x.offset;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

Result<TimePoint> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Errorf("parsing time {} as RFC 3339: invalid form", Quote(s)); };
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
  // The size check comes before the first direct index: 20 characters is the shortest form, as in
  // 2024-01-02T03:04:05Z, so the fixed columns all exist.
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
      // Digits past the ninth are read but dropped; fewer than nine are scaled up below, so .25
      // becomes 25 and then 250000000.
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
  if (pos != s.size()) return bad();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // The fields are local to the offset, so it is subtracted to get UTC: 12:00:00+02:00 has offset
  // 7200 and is 10:00:00 UTC. timegm, unlike mktime, ignores the process's own time zone.
  const std::time_t secs = timegm(&tm) - offset;
  return TimePoint(std::chrono::seconds(secs)) + Duration(nanos);
}

// The names come from fixed tables indexed by tm_wday (Sunday is 0) and tm_mon (January is 0), so
// the program's locale cannot change them.
std::string FormatHTTPDate(TimePoint t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Tm x = Split(t, Zone::kUTC);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[x.tm.tm_wday],
                     x.tm.tm_mday, kMonths[x.tm.tm_mon], x.tm.tm_year + 1900, x.tm.tm_hour,
                     x.tm.tm_min, x.tm.tm_sec);
}

// Infinities and NaN are named here because fmt would write them as inf and nan; other values get
// the shortest decimal form that reads back as the same double.
std::string ToText(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  return fmt::format("{}", v);
}

}  // namespace vezevodu::base
