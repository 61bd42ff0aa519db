#include "plugins/bastions/internal/helper/json.h"

#include <cmath>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/base/json_text.h"
#include "core/base/text.h"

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

// Builds the document of a parse as nlohmann's own builder does (members in document order;
// a repeated key replaces the earlier member's value in that member's place), but finds a
// key in a large object through an index instead of a scan of all members before it: the
// library's ordered object looks every key up linearly, which makes reading an object of n
// members (the collection file's session records) cost n*n/2 key comparisons.
class OrderedDocumentBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return Put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return Put(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return Put(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return Put(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return Put(Json(v)) != nullptr; }
  bool string(string_t& v) { return Put(Json(std::move(v))) != nullptr; }
  bool binary(binary_t& v) { return Put(Json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) {
    stack_.push_back({Put(Json::object()), {}, {}});
    return true;
  }
  bool key(string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back({Put(Json::array()), {}, {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // The parser's own exception, thrown as the library's builder throws it.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

  Json Take() { return std::move(root_); }

 private:
  // Objects up to this size are scanned; larger ones get an index of their keys.
  static constexpr size_t kIndexFrom = 16;

  struct Frame {
    Json* value;
    std::string key;                                // of the member whose value comes next
    std::unordered_map<std::string, size_t> index;  // key -> member position, once large
  };

  // Stores `v` where the parse stands and returns it. Pointers into a container stay valid
  // while values are only added to deeper containers.
  Json* Put(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      Json::array_t& array = f.value->get_ref<Json::array_t&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    // The members as the vector they are stored in (the object's own [] takes a key).
    auto& members = static_cast<Json::object_t::Container&>(f.value->get_ref<Json::object_t&>());
    std::optional<size_t> at;
    if (members.size() < kIndexFrom) {
      for (size_t i = 0; i < members.size() && !at; ++i) {
        if (members[i].first == f.key) at = i;
      }
    } else {
      if (f.index.empty()) {
        for (size_t i = 0; i < members.size(); ++i) f.index.emplace(members[i].first, i);
      }
      if (auto it = f.index.find(f.key); it != f.index.end()) at = it->second;
    }
    if (at) {
      members[*at].second = std::move(v);
      return &members[*at].second;
    }
    if (!f.index.empty()) f.index.emplace(f.key, members.size());
    // Appended without the object's own lookup: the key is known to be new.
    members.emplace_back(std::move(f.key), std::move(v));
    return &members.back().second;
  }

  Json root_;
  std::vector<Frame> stack_;
};

}  // namespace

void AppendMember(nlohmann::ordered_json& object, std::string key, nlohmann::ordered_json value) {
  Json::object_t& members = object.get_ref<Json::object_t&>();
  static_cast<Json::object_t::Container&>(members).emplace_back(std::move(key), std::move(value));
}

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
  if (base::Error err = base::CheckJSONNesting(data)) return UnmarshalError(data, err.Text());
  try {
    OrderedDocumentBuilder builder;
    Json::sax_parse(data.begin(), data.end(), &builder);
    return builder.Take();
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
