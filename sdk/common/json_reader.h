// Reads JSON objects into a service's records: member names matched ignoring
// ASCII letter case (an exact match preferred), unknown members ignored, null read as
// absent, and decoding that goes on past a mismatched member so that the first such
// error is reported together with everything that could be decoded.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"

namespace vezevodu::common {

// Parses a whole JSON document. Syntax errors (and text after the document) are errors
// whose text is the parser's; nesting deeper than 128 levels fails with
// base::CheckJSONNesting's error.
base::Result<nlohmann::ordered_json> ParseJsonDocument(std::string_view data);

// Reads the members of one JSON object. A null value reads as an object without
// members; any other non-object value records an error. `first_error` collects the first
// error of the whole decode and must outlive the reader, as must `value`.
class JsonObjectReader {
 public:
  JsonObjectReader(const nlohmann::ordered_json& value, std::string_view record,
                   base::Error* first_error);

  // The member for the field `name`: the last member whose key equals `name` ignoring
  // ASCII letter case. Null when there is none.
  const nlohmann::ordered_json* Find(std::string_view name) const;

  // Optional fields: a missing member leaves `out` as it is, null makes it absent.
  void Text(std::string_view name, std::optional<std::string>* out);
  void Int64(std::string_view name, std::optional<int64_t>* out);
  // Plain fields: a missing or null member leaves `out` as it is.
  void Text(std::string_view name, std::string* out);
  void Int64(std::string_view name, int64_t* out);

  // Records a mismatch for the member `name` ("expected ...") unless an error is kept.
  void Mismatch(std::string_view name, std::string_view expected,
                const nlohmann::ordered_json& found);

  bool is_object() const { return object_ != nullptr; }
  const nlohmann::ordered_json* object() const { return object_; }

 private:
  const nlohmann::ordered_json* object_ = nullptr;
  std::string record_;
  base::Error* first_error_;
};

// The integer held by a JSON number, or nothing when it is not an integer of the signed
// 64-bit range (fractions and exponents are not integers).
std::optional<int64_t> JsonInt64(const nlohmann::ordered_json& v);

}  // namespace vezevodu::common
