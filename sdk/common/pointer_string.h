// PointerString: the text form of model records in log messages, "{ Name=value Other=<nil> }".
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/text.h"

namespace vezevodu::common {

// One field: its name and its value's text, or nullopt for an absent value.
struct PointerStringField {
  std::string name;
  std::optional<std::string> value;
};

// A record that renders itself (nested records in PointerString).
template <class T>
concept HasPointerString = requires(const T& t) {
  { t.PointerString() } -> std::convertible_to<std::string>;
};

// The default text form of a field value: texts as they are, numbers in decimal, flags as
// true/false, nested records through their PointerString(), lists as "[a b c]".
template <class T>
std::string FieldText(const T& v) {
  if constexpr (HasPointerString<T>) {
    return v.PointerString();
  } else {
    return base::ToText(v);
  }
}
template <class T>
std::string FieldText(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + FieldText(v[i]);
  return out + "]";
}

// A present value.
template <class T>
PointerStringField Field(std::string_view name, const T& value) {
  return {std::string(name), FieldText(value)};
}
// An optional value: absent gives <nil>.
template <class T>
PointerStringField Field(std::string_view name, const std::optional<T>& value) {
  if (!value) return {std::string(name), std::nullopt};
  return {std::string(name), FieldText(*value)};
}
// A reference: null gives <nil>, otherwise the value it points at.
template <class T>
PointerStringField Field(std::string_view name, const std::shared_ptr<T>& value) {
  if (!value) return {std::string(name), std::nullopt};
  return {std::string(name), FieldText(*value)};
}

// "{", one "name=value" (or "name=<nil>") per field in the given order, and "}", joined by
// single spaces: "{ SessionId=abc Port=<nil> }".
std::string PointerString(const std::vector<PointerStringField>& fields);

}  // namespace vezevodu::common
