/*
 * Converts points in time and calendar dates to and from the text used in JSON and headers. The
 * fixed HTTP layouts are read with Scanner, a cursor whose steps are chained so that the first
 * mismatch ends the attempt; the numbers then go to MakeTime, which checks their ranges. RFC 3339
 * text is left to the base library. For headers, the header name selects a table of forms, and
 * these are tried in order, each on the whole value, until one succeeds.
 */
#include "sdk/common/sdk_time.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "core/base/text.h"

namespace vezevodu::common {

namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over a header value for the fixed HTTP date forms.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  // Moves the cursor only on a match, so after a failure another literal can be tried at the same
  // place. The comparison is case-sensitive.
  bool Literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  // Stores the zero-based position in the table ("Mar" gives 2), so callers add 1 to get a month
  // number. With a null `index` the name is only checked to be in the table; a weekday is thus
  // never compared with the date.
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int* index) {
    for (size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        if (index) *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Exactly `n` digits.
  bool Digits(int n, int* out) {
    // Checked first so that the loop cannot read past the end. The cursor and `*out` change only
    // when all `n` characters are digits. Callers ask for at most four, so `v` stays within 9999.
    if (pos_ + n > s_.size()) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      const char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    *out = v;
    return true;
  }
  // A day written as one or two digits, optionally after one padding space.
  bool PaddedDay(int* out) {
    // For " 2 15:04:05" the space is skipped, Digits(2) fails on "2 " without moving, and
    // Digits(1) reads 2. Two digits must be tried first, or "12" would be read as 1.
    if (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
    if (Digits(2, out)) return true;
    return Digits(1, out);
  }
  // A zone name of three to five upper-case letters; taken as UTC.
  bool Zone() {
    // The whole run of capitals is counted before the length check, so a six-letter word fails
    // instead of being cut to five. A numeric offset such as "+0100" gives 0 letters and fails
    // too.
    size_t n = 0;
    while (pos_ + n < s_.size() && s_[pos_ + n] >= 'A' && s_[pos_ + n] <= 'Z') ++n;
    if (n < 3 || n > 5) return false;
    pos_ += n;
    return true;
  }
  bool End() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

std::optional<base::TimePoint> MakeTime(int year, int month, int day, int h, int m, int s) {
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                           std::chrono::day(day)};
  // ok() refuses dates such as 30 February and must come before the sys_days conversion, which
  // needs a valid date. Second 60 is refused as well. Negative numbers need no test, as Digits
  // cannot produce them.
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  return base::TimePoint(sys_days(ymd).time_since_epoch() + hours(h) + minutes(m) + seconds(s));
}

// Reads "15:04:05" by shape only; "24:00:00" passes here and is refused later by MakeTime.
bool Clock(Scanner& sc, int* h, int* m, int* s) {
  return sc.Digits(2, h) && sc.Literal(":") && sc.Digits(2, m) && sc.Literal(":") &&
         sc.Digits(2, s);
}

std::optional<base::TimePoint> ParseRFC1123(std::string_view v, bool padded_day) {
  Scanner sc(v);
  int day, mon, year, h, m, s;
  if (!sc.Name(kShortDays, nullptr) || !sc.Literal(", ")) return std::nullopt;
  // Without `padded_day`, "Mon, 2 Jan" fails because exactly two digits are required; with it,
  // both "2" and " 2" are accepted.
  if (!(padded_day ? sc.PaddedDay(&day) : sc.Digits(2, &day))) return std::nullopt;
  if (!sc.Literal(" ") || !sc.Name(kMonths, &mon) || !sc.Literal(" ") || !sc.Digits(4, &year) ||
      !sc.Literal(" ") || !Clock(sc, &h, &m, &s) || !sc.Literal(" ") || !sc.Zone() || !sc.End()) {
    return std::nullopt;
  }
  return MakeTime(year, mon + 1, day, h, m, s);
}

std::optional<base::TimePoint> ParseRFC850(std::string_view v) {
  Scanner sc(v);
  int day, mon, yy, h, m, s;
  if (!sc.Name(kLongDays, nullptr) || !sc.Literal(", ") || !sc.Digits(2, &day) ||
      !sc.Literal("-") || !sc.Name(kMonths, &mon) || !sc.Literal("-") || !sc.Digits(2, &yy) ||
      !sc.Literal(" ") || !Clock(sc, &h, &m, &s) || !sc.Literal(" ") || !sc.Zone() || !sc.End()) {
    return std::nullopt;
  }
  // Two-digit years: 69-99 are 1969-1999, 00-68 are 2000-2068.
  return MakeTime(yy >= 69 ? 1900 + yy : 2000 + yy, mon + 1, day, h, m, s);
}

// In "Jan  2" the literal takes the first space and PaddedDay the second. The layout has no zone,
// so the clock time is taken as UTC.
std::optional<base::TimePoint> ParseANSIC(std::string_view v) {
  Scanner sc(v);
  int day, mon, year, h, m, s;
  if (!sc.Name(kShortDays, nullptr) || !sc.Literal(" ") || !sc.Name(kMonths, &mon) ||
      !sc.Literal(" ") || !sc.PaddedDay(&day) || !sc.Literal(" ") || !Clock(sc, &h, &m, &s) ||
      !sc.Literal(" ") || !sc.Digits(4, &year) || !sc.End()) {
    return std::nullopt;
  }
  return MakeTime(year, mon + 1, day, h, m, s);
}

// Drops the base library's error text to fit the signature that the form tables share; the final
// message lists the form names instead.
std::optional<base::TimePoint> ParseRFC3339Opt(std::string_view v) {
  auto r = base::ParseRFC3339(v);
  if (!r.ok()) return std::nullopt;
  return *r;
}

struct Form {
  std::string_view name;
  std::function<std::optional<base::TimePoint>(std::string_view)> parse;
};

// The names are used only in the failure message, where the first two entries both appear although
// they share one parser. The table is built once, on first use.
const std::vector<Form>& HeaderDateForms() {
  static const std::vector<Form> forms = {
      {"RFC3339Nano", ParseRFC3339Opt},
      {"RFC3339", ParseRFC3339Opt},
      {"RFC1123", [](std::string_view v) { return ParseRFC1123(v, false); }},
      {"RFC1123PaddedDay", [](std::string_view v) { return ParseRFC1123(v, true); }},
      {"RFC850", ParseRFC850},
      {"ANSIC", ParseANSIC},
  };
  return forms;
}

const std::vector<Form>& OtherHeaderForms() {
  static const std::vector<Form> forms = {{"RFC3339Nano", ParseRFC3339Opt}};
  return forms;
}

}  // namespace

std::string SDKTime::Format() const { return base::FormatRFC3339(time, base::Zone::kUTC, 9, true); }

nlohmann::json SDKTime::ToJSON() const { return Format(); }

base::Result<SDKTime> SDKTime::FromJSON(const nlohmann::json& j) {
  if (j.is_null()) return SDKTime{};
  if (!j.is_string()) {
    return base::Errorf("cannot unmarshal {} into a time", j.type_name());
  }
  // The reference avoids a copy, but get_ref throws on a value of another type, so the is_string()
  // test above must stay ahead of it.
  return Parse(j.get_ref<const std::string&>());
}

base::Result<SDKTime> SDKTime::Parse(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  if (!t.ok()) return t.error();
  return SDKTime{*t};
}

// The zero date gives "0000-00-00", which Parse refuses because month 0 is out of range.
std::string SDKDate::Format() const {
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

nlohmann::json SDKDate::ToJSON() const { return Format(); }

base::Result<SDKDate> SDKDate::FromJSON(const nlohmann::json& j) {
  if (!j.is_string()) {
    return base::Errorf("parsing time {} as a date (YYYY-MM-DD): invalid form",
                        base::Quote(j.dump()));
  }
  const auto& s = j.get_ref<const std::string&>();
  // Handled here and not in Parse, so passing "null" straight to Parse is an error.
  if (s == "null") return SDKDate{};
  return Parse(s);
}

base::Result<SDKDate> SDKDate::Parse(std::string_view text) {
  Scanner sc(text);
  int y, m, d;
  // Checks the shape alone: "2024-2-01" fails on the month, and "2024-02-01T00:00:00Z" fails at
  // End().
  if (!sc.Digits(4, &y) || !sc.Literal("-") || !sc.Digits(2, &m) || !sc.Literal("-") ||
      !sc.Digits(2, &d) || !sc.End()) {
    return base::Errorf("parsing time {} as a date (YYYY-MM-DD): invalid form", base::Quote(text));
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m),
                                        std::chrono::day(d)};
  // Catches well-formed text that names no real day: "2023-02-29" fails, "2024-02-29" passes. A
  // month of 13 ends here too, with the same message.
  if (!ymd.ok()) {
    return base::Errorf("parsing time {} as a date (YYYY-MM-DD): day out of range",
                        base::Quote(text));
  }
  return SDKDate{ymd};
}

base::Result<base::TimePoint> TryParsingTimeWithValidFormatsForHeaders(
    std::string_view value, std::string_view header_name) {
  const std::string name = base::ToLowerASCII(header_name);
  // Other headers accept RFC 3339 only, so "Mon, 02 Jan 2006 15:04:05 GMT" parses under "Date" but
  // fails under "Expires".
  const bool date_header = name == "date" || name == "lastmodified" || name == "last-modified";
  const std::vector<Form>& forms = date_header ? HeaderDateForms() : OtherHeaderForms();
  std::vector<std::string> tried;
  for (const Form& f : forms) {
    // The first form that fits wins. Names are collected only for forms that failed, so the error
    // below lists them in the order tried.
    if (auto t = f.parse(value)) return *t;
    tried.emplace_back(f.name);
  }
  return base::Errorf("Could not parse time: {} with formats: {}", value, base::BracketList(tried));
}

}  // namespace vezevodu::common
