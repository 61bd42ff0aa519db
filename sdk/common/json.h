// JSON for the wire: the compact writer whose output services receive (keys in ascending
// byte order, no white space, HTML-safe escapes), the reader for responses, and decoding
// helpers that match member names without regard to letter case.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"

namespace vezevodu::common {

// Writes `value` as compact JSON: object members in ascending byte order of their keys, no
// white space; in strings the characters <, > and & become \u003c, \u003e and \u0026, U+2028
// and U+2029 become \u2028 and \u2029, control characters other than \n, \r, \t become
// \u00XX, and bytes that are not valid UTF-8 become \ufffd. Integers are written in decimal,
// floating-point numbers in their shortest form (exponent only below 1e-6 or from 1e21 on).
// A member that is absent is simply not in the tree: build objects without it. NaN and
// infinities are an error ("json: unsupported value: NaN").
base::Result<std::string> EncodeJSON(const nlohmann::json& value);
base::Result<std::string> EncodeJSON(const nlohmann::ordered_json& value);

// Reads JSON text, keeping members in document order. Errors: "unexpected end of JSON input"
// for empty or cut-off text, base::CheckJSONNesting's for text nested more than 128
// levels deep, otherwise the parser's description of the fault.
base::Result<nlohmann::ordered_json> DecodeJSON(std::string_view text);

// The member of `object` whose key equals `key` without regard to ASCII letter case; when
// several match, the last one in document order (as a decoder that assigns every member in
// turn would end up with). Null when `object` is not an object or nothing matches.
const nlohmann::ordered_json* FindMemberFold(const nlohmann::ordered_json& object,
                                             std::string_view key);

// Decoders for one member into a field; `member` may be null (member missing). A missing
// member or a JSON null leaves `out` unchanged. A value of the wrong kind leaves `out`
// unchanged and gives "cannot unmarshal <kind> into field <field> of type <type>"; callers
// keep the first such error and go on with the other members.
base::Error DecodeString(const nlohmann::ordered_json* member, std::string_view field,
                         std::optional<std::string>& out);
base::Error DecodeString(const nlohmann::ordered_json* member, std::string_view field,
                         std::string& out);
base::Error DecodeInt64(const nlohmann::ordered_json* member, std::string_view field,
                        std::optional<int64_t>& out);
base::Error DecodeInt(const nlohmann::ordered_json* member, std::string_view field,
                      std::optional<int>& out);
base::Error DecodeInt(const nlohmann::ordered_json* member, std::string_view field, int& out);
base::Error DecodeBool(const nlohmann::ordered_json* member, std::string_view field,
                       std::optional<bool>& out);
base::Error DecodeStringList(const nlohmann::ordered_json* member, std::string_view field,
                             std::optional<std::vector<std::string>>& out);

// Keeps the first error: `first` is set to `err` only when it holds none yet.
inline void KeepFirst(base::Error& first, const base::Error& err) {
  if (!first && err) first = err;
}

// The kind of a JSON value in decoder messages: "string", "number", "bool", "array",
// "object", "null".
std::string JSONKind(const nlohmann::ordered_json& value);

}  // namespace vezevodu::common
