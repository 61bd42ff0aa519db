// Duration texts: "1h2m3.5s" both ways, and the millisecond form of timings.
#include <cstdint>
#include <string>

#include "core/base/text.h"

namespace vezevodu::base {

namespace {

// The magnitude of the most negative int64_t, one more than the largest positive value, so parsing
// works unsigned and applies the sign last.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// Writes the fraction v / 10^prec (dropping trailing zeros and a bare point) in front of
// `out`; returns v / 10^prec.
uint64_t PrependFraction(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Digits come from the right, and printing starts at the first non-zero one. With v = 1500 and
    // prec = 3, "5" is kept, ".5" is put in front and 1 is returned.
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

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t v = d.count();
  uint64_t u = static_cast<uint64_t>(v);
  const bool neg = v < 0;
  // Negates in unsigned arithmetic, because negating the most negative int64_t would overflow.
  if (neg) u = ~u + 1;
  std::string out;
  // Below one second a single unit is chosen by size, so 1500 ns prints as "1.5" with the micro
  // unit.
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
    // Builds from the back: 3723.5 s leaves ".5", then 3 seconds, 62 minutes as 2, and 1 hour,
    // giving "1h2m3.5s". Smaller units stay once a larger one appears, as in "1h0m0s".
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

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" passes too.
  if (s == "0") return Duration(0);
  if (s.empty()) return InvalidDuration(orig);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return InvalidDuration(orig);
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Tested before multiplying, so that v * 10 plus a digit still fits in 64 bits for the
      // second test.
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
        // Digits beyond what `f` can hold are consumed but ignored, so a very long fraction loses
        // precision instead of failing.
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
    // ".5s" and "1.s" are accepted, a bare point is not.
    if (!pre && !post) return InvalidDuration(orig);
    // The unit runs to the next digit or point, so "1h30m" yields "h" first, while "1hm" yields
    // "hm" and is rejected.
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
    // Dividing the limit avoids overflow in the multiplication below.
    if (v > kMaxMagnitude / unit->ns) return InvalidDuration(orig);
    v *= unit->ns;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, which adds half an hour in nanoseconds. The cast drops
      // any part below one nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit->ns) / scale));
      if (v > kMaxMagnitude) return InvalidDuration(orig);
    }
    total += v;
    if (total > kMaxMagnitude) return InvalidDuration(orig);
  }
  if (neg) return Duration(static_cast<int64_t>(~total + 1));
  // 2^63 itself fits only with a minus sign, which the line above has handled.
  if (total > kMaxMagnitude - 1) return InvalidDuration(orig);
  return Duration(static_cast<int64_t>(total));
}

std::string FormatTimingDuration(Duration d) {
  // To the nearest millisecond, a tie away from zero (std::chrono::round would pick the even
  // neighbour): truncate towards zero, then step once more when at least half is left over.
  constexpr Duration kMs = std::chrono::milliseconds(1);
  // The remainder takes the sign of `d`, so at most one step below applies: 2.5ms becomes 3ms and
  // -2.5ms becomes -3ms.
  const Duration rest = d % kMs;
  Duration rounded = d - rest;
  if (rest >= kMs / 2) rounded += kMs;
  if (rest <= -kMs / 2) rounded -= kMs;
  return FormatDuration(rounded);
}

}  // namespace vezevodu::base
