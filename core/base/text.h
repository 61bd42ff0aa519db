// The text forms that messages, logs and files share: duration texts, quoted texts, the
// default value rendering of messages ("%v"), and time stamps. Every such text in the
// code base comes from here.
#pragma once

#include <chrono>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/result.h"

namespace vezevodu::base {

// Duration text: 1h30m0s, 1m30s, 1.5s, 500ms, 1.5µs, 10ns, 0s; negative with a leading minus.
std::string FormatDuration(Duration d);

// Reads a duration text: an optional sign, then one or more decimal numbers each directly
// followed by a unit (ns, us, µs, μs, ms, s, m, h), e.g. 1h30m, 1.5m, -5s; "0" alone too.
// Anything else, the empty text included, or a value beyond a signed 64-bit count of
// nanoseconds, is an error.
Result<Duration> ParseDuration(std::string_view text);

// The elapsed-time form of timing log entries: the duration rounded to whole
// milliseconds, written as a duration text (0s, 250ms, 1.235s, 1m0.5s, 2h0m3s).
std::string FormatTimingDuration(Duration d);

// A text in double quotes with escapes ("%q"): \" \\ \a \b \f \n \r \t \v, \xHH for other
// control bytes and bytes that are not UTF-8, \uHHHH and \UHHHHHHHH for unprintable
// characters; printable characters as they are.
std::string Quote(std::string_view text);

// `text` with the letters A to Z in lower case and every other byte as it is, whatever the
// process's locale.
std::string ToLowerASCII(std::string_view text);

// Whether `a` and `b` are the same text when the letters A to Z are taken as a to z (names
// matched without regard to letter case; other bytes must be equal).
bool EqualFoldASCII(std::string_view a, std::string_view b);

// "[a b c]": the default text form of a list of texts.
std::string BracketList(const std::vector<std::string>& items);

// Local time as "2006/01/02 15:04:05.000000" (the log line time form).
std::string FormatLogTime(TimePoint t);
// Local time as "2006/01/02 15:04:05".
std::string FormatLogTimeSeconds(TimePoint t);
// Local time as "15:04:05.000".
std::string FormatClockMillis(TimePoint t);
// Local time of whole seconds since the Unix epoch as "2006/01/02 15:04:05 MST" (date,
// time, zone abbreviation). Seconds that the platform cannot turn into a calendar time
// are written as their decimal count.
std::string FormatLocalTimeWithZone(int64_t unix_seconds);

enum class Zone { kLocal, kUTC };
// RFC 3339 time stamp. `digits` fractional digits are always written (0 for none);
// with `trim` set, trailing zeros of the fraction (and a bare point) are dropped, as in
// 2006-01-02T15:04:05.999999999Z07:00. UTC is written with "Z", other zones as +hh:mm.
std::string FormatRFC3339(TimePoint t, Zone zone, int digits = 0, bool trim = false);
// Reads an RFC 3339 time stamp (fraction optional, "Z" or a numeric offset).
Result<TimePoint> ParseRFC3339(std::string_view text);

// RFC 7231 date in GMT: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(TimePoint t);

// The default text form of a value in messages and log entries: texts as they are,
// integers in decimal, true or false, errors as their text ("<nil>" for none), durations
// as duration texts, lists of texts in brackets.
inline std::string ToText(std::string_view s) { return std::string(s); }
inline std::string ToText(const std::string& s) { return s; }
inline std::string ToText(const char* s) { return s ? std::string(s) : std::string("<nil>"); }
inline std::string ToText(bool b) { return b ? "true" : "false"; }
inline std::string ToText(const Error& e) { return e.Text(); }
inline std::string ToText(Duration d) { return FormatDuration(d); }
inline std::string ToText(const std::vector<std::string>& v) { return BracketList(v); }
template <class Rep, class Period>
requires(!std::is_same_v<std::chrono::duration<Rep, Period>, Duration>) std::string
    ToText(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<Duration>(d));
}
template <class T>
requires(std::integral<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) std::string
    ToText(T v) {
  return std::to_string(v);
}
inline std::string ToText(char c) { return std::string(1, c); }
std::string ToText(double v);
template <class T>
std::string ToText(const std::optional<T>& v) {
  return v ? ToText(*v) : std::string("<nil>");
}

}  // namespace vezevodu::base
