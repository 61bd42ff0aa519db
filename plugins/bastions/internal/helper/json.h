// Encoding and decoding of the plugin's JSON files: the indented layout they are written
// in, and the lenient reading of records (member names matched ignoring letter case).
// The records themselves (which members, in which order, of which type) belong to the
// modules that own them; they build or read an nlohmann::ordered_json through these.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"

namespace vezevodu::helper {

// Renders `value` in the layout of the plugin's files: each member and element on its own
// line, indented by four spaces per level, one blank after each key's colon, empty
// arrays and objects as [] and {}, no line feed at the end; members in the order of the
// ordered_json (build it in the record's declared order). Strings, keys included, are
// written by base::QuoteJSON: the standard escapes with \b and \f, and also <, >, &,
// U+2028, U+2029 and bytes that are not UTF-8 escaped. Integers are written in decimal;
// a number that is not finite cannot be written. Error: "failed to marshal %v to json byte : error:
// %s", with %v from `describe` (the value in its default text form; the compact JSON when not
// given).
base::Result<std::string> MarshalJSON(const nlohmann::ordered_json& value,
                                      const std::function<std::string()>& describe = {});

// Adds a member to the end of `object` (an object) without looking for `key` among the
// members it has: for building large objects whose keys are known to be distinct (the
// ordered object's own insertion scans every member). A repeated key would be kept twice.
void AppendMember(nlohmann::ordered_json& object, std::string key, nlohmann::ordered_json value);

// The default text form of a byte list: "[123 125]" (decimal values, blank-separated).
std::string FormatByteList(std::string_view bytes);

// "failed to marshal %v to json byte : error: %s".
base::Error MarshalError(std::string_view value_text, std::string_view cause);
// "failed to unmarshal %v : error: %s", %v being the input as a byte list.
base::Error UnmarshalError(std::string_view data, std::string_view cause);

// Reads a whole JSON document (nothing but white space may follow it), keeping members in
// document order. Error: UnmarshalError with the parser's message, or with
// base::CheckJSONNesting's when the document nests more than 128 levels deep.
base::Result<nlohmann::ordered_json> ParseJSONDocument(std::string_view data);

// Receives the value of one member matched to field number `field`.
using MemberAssign = std::function<base::Error(size_t field, const nlohmann::ordered_json& value)>;

// Hands every member of `object` whose key names one of `fields` to `assign`, in document
// order: a key matches the field of exactly that name if there is one, else the first
// field whose name equals it ignoring ASCII letter case. Members matching no field are
// ignored; fields without a member are left alone. A null `object` matches nothing.
// Every member is handed over even after `assign` failed; the first failure is
// returned. Error for anything but an object or null: "cannot read %s into an object".
base::Error MatchMembers(const nlohmann::ordered_json& object,
                         std::span<const std::string_view> fields, const MemberAssign& assign);

// Decodes `data` into a record in place: parses it and calls `decode` (which typically
// uses MatchMembers) with the document. A failure of either is returned as
// UnmarshalError; whatever `decode` filled in before failing stays in the record.
base::Error UnmarshalJSON(std::string_view data,
                          const std::function<base::Error(const nlohmann::ordered_json&)>& decode);

}  // namespace vezevodu::helper
