/*
 * Decodes JSON objects leniently and reports only the first thing that went wrong.
 * ParseJsonDocument turns text into a tree, and a JsonObjectReader laid over one object of it
 * copies members into the caller's fields, with each typed getter going through Find and sending
 * type mismatches to Mismatch. Reader and caller share one error slot, so several readers can
 * serve one decode; once it is filled, later mismatches are dropped but decoding goes on.
 */
#include "sdk/common/json_reader.h"

#include <fmt/format.h>

#include <limits>

#include "core/base/json_text.h"
#include "sdk/common/json.h"

namespace vezevodu::common {

namespace {

// Keeps document order, so that the last of several members naming one field wins.
using Json = nlohmann::ordered_json;

}  // namespace

base::Result<Json> ParseJsonDocument(std::string_view data) {
  // The depth check comes first, so too deep a document is refused before a tree is built for it.
  if (base::Error err = base::CheckJSONNesting(data)) return err;
  try {
    return Json::parse(data.begin(), data.end());
  } catch (const Json::exception& e) {
    return base::Error::New(e.what());
  }
}

JsonObjectReader::JsonObjectReader(const Json& value, std::string_view record,
                                   base::Error* first_error)
    : record_(record), first_error_(first_error) {
  if (value.is_object()) {
    object_ = &value;
  } else if (!value.is_null() && !*first_error_) {
    *first_error_ =
        base::Errorf("cannot decode {}: expected an object, found {}", record_, value.type_name());
  }
}

const Json* JsonObjectReader::Find(std::string_view name) const {
  // With no object behind the reader, every member counts as missing, so the getters leave their
  // outputs untouched.
  if (object_ == nullptr) return nullptr;
  // Members are kept once per distinct key, so an exact member and a differently cased
  // one can both be present; the exact one names the field.
  if (auto it = object_->find(std::string(name)); it != object_->end()) return &it.value();
  return FindMemberFold(*object_, name);
}

void JsonObjectReader::Mismatch(std::string_view name, std::string_view expected,
                                const Json& found) {
  if (*first_error_) return;
  *first_error_ = base::Errorf("cannot decode member \"{}\" of {}: expected {}, found {}", name,
                               record_, expected, found.type_name());
}

void JsonObjectReader::Text(std::string_view name, std::optional<std::string>* out) {
  const Json* v = Find(name);
  if (v == nullptr) return;
  if (v->is_null()) {
    out->reset();
  } else if (v->is_string()) {
    *out = v->get<std::string>();
  } else {
    Mismatch(name, "a string", *v);
  }
}

void JsonObjectReader::Text(std::string_view name, std::string* out) {
  const Json* v = Find(name);
  if (v == nullptr || v->is_null()) return;
  if (v->is_string()) {
    *out = v->get<std::string>();
  } else {
    Mismatch(name, "a string", *v);
  }
}

void JsonObjectReader::Int64(std::string_view name, std::optional<int64_t>* out) {
  const Json* v = Find(name);
  if (v == nullptr) return;
  if (v->is_null()) {
    out->reset();
    return;
  }
  if (std::optional<int64_t> n = JsonInt64(*v)) {
    *out = *n;
  } else {
    Mismatch(name, "an integer", *v);
  }
}

void JsonObjectReader::Int64(std::string_view name, int64_t* out) {
  const Json* v = Find(name);
  if (v == nullptr || v->is_null()) return;
  if (std::optional<int64_t> n = JsonInt64(*v)) {
    *out = *n;
  } else {
    Mismatch(name, "an integer", *v);
  }
}

std::optional<int64_t> JsonInt64(const Json& v) {
  // nlohmann's parser stores negative integers as signed and the others as unsigned, and
  // is_number_integer is true for both, hence the two branches.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(u);
    }
  }
  // Reached by 9223372036854775808, one above the int64_t maximum, and by 1.0, which the parser
  // holds as a float.
  return std::nullopt;
}

}  // namespace vezevodu::common
