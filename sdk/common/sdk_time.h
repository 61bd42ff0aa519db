// Time values of the client core: SDKTime and SDKDate with their JSON and header text forms,
// and the parsing of times found in response headers.
#pragma once

#include <chrono>
#include <compare>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/result.h"

namespace vezevodu::common {

// A point in time. The zero value (the Unix epoch) stands for "no time" as read from a JSON
// null. Comparison and arithmetic go through `time`.
struct SDKTime {
  base::TimePoint time{};

  bool IsZero() const { return time == base::TimePoint{}; }
  // RFC 3339 in UTC with as many fractional digits as needed (up to nine): the JSON string
  // content and the header text form.
  std::string Format() const;
  // The JSON form: a string holding Format().
  nlohmann::json ToJSON() const;
  // Reads the JSON form; a bare null gives the zero time.
  static base::Result<SDKTime> FromJSON(const nlohmann::json& j);
  // Reads RFC 3339, fractional seconds optional.
  static base::Result<SDKTime> Parse(std::string_view text);

  friend auto operator<=>(const SDKTime&, const SDKTime&) = default;
};

// A calendar date. The zero value (all parts 0) stands for "no date".
struct SDKDate {
  std::chrono::year_month_day date{};

  bool IsZero() const { return date == std::chrono::year_month_day{}; }
  // "YYYY-MM-DD".
  std::string Format() const;
  nlohmann::json ToJSON() const;
  // Reads a JSON string "YYYY-MM-DD"; the string "null" gives the zero date; a bare JSON
  // null, or anything else, is an error.
  static base::Result<SDKDate> FromJSON(const nlohmann::json& j);
  static base::Result<SDKDate> Parse(std::string_view text);

  friend bool operator==(const SDKDate&, const SDKDate&) = default;
};

// Parses a time found in the response header `header_name`. For "date" and
// "lastmodified"/"last-modified" (any letter case) these forms are tried in order: RFC 3339
// with optional fractional seconds, RFC 3339, RFC 1123 ("Mon, 02 Jan 2006 15:04:05 GMT"),
// the same with a space-padded day, RFC 850 ("Monday, 02-Jan-06 15:04:05 GMT") and the ANSI C
// asctime form ("Mon Jan  2 15:04:05 2006"); any other header is RFC 3339 only. Zone names
// are taken as UTC. Nothing parsing gives "Could not parse time: <value> with formats:
// [<forms>]".
base::Result<base::TimePoint> TryParsingTimeWithValidFormatsForHeaders(
    std::string_view value, std::string_view header_name);

}  // namespace vezevodu::common
