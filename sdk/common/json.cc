/*
 * Writes JSON trees as compact text, parses text into ordered trees and copies single members into
 * typed fields. Both EncodeJSON overloads share one recursive writer, which sorts keys itself
 * because an ordered tree keeps insertion order. For reading, text goes through DecodeJSON, a
 * member is looked up with FindMemberFold, and the pointer, null when nothing matched, can go
 * straight to a Decode function. These report a wrong kind through TypeError, so messages have one
 * form.
 */
#include "sdk/common/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/base/json_text.h"
#include "core/base/text.h"

namespace vezevodu::common {

namespace {

// The request bodies keep writing backspace and form feed as \u0008 and \u000c.
constexpr base::JSONStringOptions kStringEscapes{.short_backspace_formfeed = false};

// Without a precision argument, std::to_chars gives the shortest digits that read back as the same
// double.
base::Error WriteFloat(double v, std::string& out) {
  if (std::isnan(v) || std::isinf(v)) {
    return base::Errorf("json: unsupported value: {}",
                        std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
  }
  char buf[64];
  const double a = std::fabs(v);
  // Zero is kept out of the exponent form, since it is below 1e-6 too. 0.000001 and 1e20 are
  // written out in full, 1e21 as "1e+21". The bounds also keep the fixed form short enough for
  // buf; a value such as 1e300 would need 301 digits.
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    // "1e-07" -> "1e-7", as the shortest exponent form reads.
    const size_t e = text.find('e');
    // std::to_chars writes at least two exponent digits. In "1e-07" e is 1 and the size 5, so the
    // character at index 3 goes; "1e-10" has no leading zero and stays. Positive exponents start
    // at 21 and need no such step.
    if (e != std::string::npos && text.size() == e + 4 && text[e + 1] == '-' &&
        text[e + 2] == '0') {
      text.erase(e + 2, 1);
    }
  }
  out += text;
  return {};
}

// Appends to `out` as it walks, so an error deep in the tree leaves partial text there; EncodeJSON
// returns only the error in that case. Recursion goes as deep as the tree is nested.
template <class J>
base::Error Write(const J& v, std::string& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return {};
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return {};
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return {};
    // Kept apart from the signed case so that values above the int64_t maximum, up to
    // 18446744073709551615, don't come out negative.
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return {};
    case nlohmann::json::value_t::number_float:
      return WriteFloat(v.template get<double>(), out);
    case nlohmann::json::value_t::string:
      base::AppendJSONString(out, v.template get_ref<const std::string&>(), kStringEscapes);
      return {};
    case nlohmann::json::value_t::binary:
      return base::Error::New("json: unsupported value: binary");
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (base::Error err = Write(e, out)) return err;
      }
      out += ']';
      return {};
    }
    case nlohmann::json::value_t::object: {
      // Sorts pointers to the keys rather than copies; they stay valid because the tree is not
      // changed meanwhile. Members b, B, a are written as B, a, b, since upper case letters have
      // the lower byte values.
      std::vector<const std::string*> keys;
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
      // std::string compares as unsigned bytes: ascending byte order.
      std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return *a < *b; });
      out += '{';
      bool first = true;
      for (const std::string* k : keys) {
        if (!first) out += ',';
        first = false;
        base::AppendJSONString(out, *k, kStringEscapes);
        out += ':';
        if (base::Error err = Write(v.at(*k), out)) return err;
      }
      out += '}';
      return {};
    }
  }
  return base::Error::New("json: unsupported value");
}

base::Error TypeError(const nlohmann::ordered_json& v, std::string_view field,
                      std::string_view type) {
  std::string kind = JSONKind(v);
  // Numbers are quoted in the message, as in "cannot unmarshal number 1.5 into field size of type
  // int64"; for other kinds the value is left out.
  if (v.is_number()) kind += " " + v.dump();
  return base::Errorf("cannot unmarshal {} into field {} of type {}", kind, field, type);
}

}  // namespace

base::Result<std::string> EncodeJSON(const nlohmann::json& value) {
  std::string out;
  if (base::Error err = Write(value, out)) return err;
  return out;
}

base::Result<std::string> EncodeJSON(const nlohmann::ordered_json& value) {
  std::string out;
  if (base::Error err = Write(value, out)) return err;
  return out;
}

base::Result<nlohmann::ordered_json> DecodeJSON(std::string_view text) {
  const bool blank = std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  });
  // Tested before the nesting check and the parser, so empty or blank text gets this message
  // whatever those two would say.
  if (blank) return base::Error::New("unexpected end of JSON input");
  // Answers and files from outside may be nested arbitrarily deep; what is read from here
  // on is walked recursively.
  if (base::Error err = base::CheckJSONNesting(text)) return err;
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    // Cut-off text such as `{"a":` is recognised by the library's wording and given the same
    // message as empty text; if that wording changes, the parser's own description comes through
    // instead.
    if (what.find("unexpected end of input") != std::string::npos) {
      return base::Error::New("unexpected end of JSON input");
    }
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (size_t close = what.find("] ");
        what.rfind("[json.exception", 0) == 0 && close != std::string::npos) {
      // Skips the bracket and the space after it, two characters.
      what = what.substr(close + 2);
    }
    return base::Error::New(what);
  } catch (const nlohmann::json::exception& e) {
    // Reached by library errors other than syntax errors, such as a number too large for a double
    // (1e999). The text keeps its bracketed prefix.
    return base::Error::New(e.what());
  }
}

const nlohmann::ordered_json* FindMemberFold(const nlohmann::ordered_json& object,
                                             std::string_view key) {
  if (!object.is_object()) return nullptr;
  const nlohmann::ordered_json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // The loop runs on after a match so that a later one replaces it: in {"Name":1,"NAME":2},
    // "name" finds 2. The result points into `object` and must not be used after that is changed
    // or destroyed.
    if (base::EqualFoldASCII(it.key(), key)) found = &it.value();
  }
  return found;
}

std::string JSONKind(const nlohmann::ordered_json& value) {
  if (value.is_string()) return "string";
  if (value.is_number()) return "number";
  if (value.is_boolean()) return "bool";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  // Also the answer for kinds not tested above, such as binary.
  return "null";
}

base::Error DecodeString(const nlohmann::ordered_json* member, std::string_view field,
                         std::optional<std::string>& out) {
  if (member == nullptr || member->is_null()) return {};
  if (!member->is_string()) return TypeError(*member, field, "string");
  out = member->get<std::string>();
  return {};
}

base::Error DecodeString(const nlohmann::ordered_json* member, std::string_view field,
                         std::string& out) {
  // The optional separates "no value" from an empty string: a missing member keeps the default in
  // `out`, while "" overwrites it.
  std::optional<std::string> v;
  if (base::Error err = DecodeString(member, field, v)) return err;
  if (v) out = std::move(*v);
  return {};
}

base::Error DecodeInt64(const nlohmann::ordered_json* member, std::string_view field,
                        std::optional<int64_t>& out) {
  if (member == nullptr || member->is_null()) return {};
  // True for signed and unsigned integers alike, but not for floating-point values, so 1.0 is
  // refused even though it is whole.
  if (member->is_number_integer()) {
    // The parser stores non-negative integers as unsigned. 9223372036854775807 passes, while
    // 9223372036854775808 is refused here; the conversion below would turn it negative.
    if (member->is_number_unsigned() &&
        member->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return TypeError(*member, field, "int64");
    }
    out = member->get<int64_t>();
    return {};
  }
  return TypeError(*member, field, "int64");
}

base::Error DecodeInt(const nlohmann::ordered_json* member, std::string_view field,
                      std::optional<int>& out) {
  std::optional<int64_t> v;
  if (base::Error err = DecodeInt64(member, field, v)) {
    // Builds the error anew because the one from DecodeInt64 names int64, not the type of this
    // field.
    return TypeError(*member, field, "int");
  }
  if (!v) return {};
  // The range is checked in 64 bits before narrowing; with a 32-bit int, 2147483648 is an error
  // rather than a negative number.
  if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    return TypeError(*member, field, "int");
  }
  out = static_cast<int>(*v);
  return {};
}

base::Error DecodeInt(const nlohmann::ordered_json* member, std::string_view field, int& out) {
  std::optional<int> v;
  if (base::Error err = DecodeInt(member, field, v)) return err;
  if (v) out = *v;
  return {};
}

base::Error DecodeBool(const nlohmann::ordered_json* member, std::string_view field,
                       std::optional<bool>& out) {
  if (member == nullptr || member->is_null()) return {};
  if (!member->is_boolean()) return TypeError(*member, field, "bool");
  out = member->get<bool>();
  return {};
}

// Unlike the single-value decoders, this one can fill `out` and return an error too.
// ["a",null,3,"b"] gives "a", "", "", "b" and the error for 3. Only a member that is not an array
// leaves `out` as it was.
base::Error DecodeStringList(const nlohmann::ordered_json* member, std::string_view field,
                             std::optional<std::vector<std::string>>& out) {
  if (member == nullptr || member->is_null()) return {};
  if (!member->is_array()) return TypeError(*member, field, "[]string");
  std::vector<std::string> items;
  base::Error first;
  for (const auto& e : *member) {
    if (e.is_string()) {
      items.push_back(e.get<std::string>());
    } else {
      if (!e.is_null()) KeepFirst(first, TypeError(e, field, "string"));
      // Null and wrong elements still take a slot, so later items keep their index.
      items.emplace_back();
    }
  }
  out = std::move(items);
  return first;
}

}  // namespace vezevodu::common
