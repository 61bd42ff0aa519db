#include "plugins/bastions/internal/helper/json.h"

#include <cmath>

#include "agent/common/base/json_text.h"
#include "agent/common/base/text.h"

namespace vezevodu::helper {

namespace {

constexpr std::string_view kIndent = "    ";

using Json = nlohmann::ordered_json;

base::Error Render(const Json& v, size_t depth, std::string& out) {
  const auto newline = [&](size_t level) {
    out += '\n';
    for (size_t i = 0; i < level; ++i) out += kIndent;
  };
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return {};
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return {};
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return {};
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) return base::Errorf("unsupported value: {}", d);
      out += fmt::format("{}", d);
      return {};
    }
    case Json::value_t::string:
      out += base::QuoteJSON(v.get_ref<const std::string&>());
      return {};
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
      bool first = true;
      for (const Json& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        if (base::Error err = Render(e, depth + 1, out)) return err;
      }
      newline(depth);
      out += ']';
      return {};
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return {};
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        out += base::QuoteJSON(it.key());
        out += ": ";
        if (base::Error err = Render(it.value(), depth + 1, out)) return err;
      }
      newline(depth);
      out += '}';
      return {};
    }
    default:
      return base::Errorf("unsupported type: {}", v.type_name());
  }
}

}  // namespace

std::string FormatByteList(std::string_view bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out += ']';
  return out;
}

base::Error MarshalError(std::string_view value_text, std::string_view cause) {
  return base::Errorf("failed to marshal {} to json byte : error: {}", value_text, cause);
}

base::Error UnmarshalError(std::string_view data, std::string_view cause) {
  return base::Errorf("failed to unmarshal {} : error: {}", FormatByteList(data), cause);
}

base::Result<std::string> MarshalJSON(const nlohmann::ordered_json& value,
                                      const std::function<std::string()>& describe) {
  std::string out;
  if (base::Error err = Render(value, 0, out)) {
    const std::string text =
        describe ? describe() : value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return MarshalError(text, err.Text());
  }
  return out;
}

base::Result<nlohmann::ordered_json> ParseJSONDocument(std::string_view data) {
  try {
    return Json::parse(data.begin(), data.end());
  } catch (const Json::exception& e) {
    return UnmarshalError(data, e.what());
  }
}

base::Error MatchMembers(const nlohmann::ordered_json& object,
                         std::span<const std::string_view> fields, const MemberAssign& assign) {
  if (object.is_null()) return {};
  if (!object.is_object()) return base::Errorf("cannot read {} into an object", object.type_name());
  base::Error first;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    std::optional<size_t> match;
    for (size_t i = 0; i < fields.size() && !match; ++i) {
      if (fields[i] == key) match = i;
    }
    for (size_t i = 0; i < fields.size() && !match; ++i) {
      if (base::EqualFoldASCII(fields[i], key)) match = i;
    }
    if (!match) continue;
    base::Error err = assign(*match, it.value());
    if (err && !first) first = err;
  }
  return first;
}

base::Error UnmarshalJSON(std::string_view data,
                          const std::function<base::Error(const nlohmann::ordered_json&)>& decode) {
  base::Result<nlohmann::ordered_json> doc = ParseJSONDocument(data);
  if (!doc.ok()) return doc.error();
  if (base::Error err = decode(*doc)) return UnmarshalError(data, err.Text());
  return {};
}

}  // namespace vezevodu::helper
