// Deeply nested JSON documents for the tests of every reader of outside JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vezevodu::base::deepjson {

// `depth` arrays inside one another around `inner`: "[[[inner]]]".
inline std::string NestedArrays(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// `depth` objects inside one another, each the value of the member `key` of the one
// around it: {"key":{"key":{}}} for a depth of 3.
inline std::string NestedObjects(size_t depth, std::string_view key = "a") {
  std::string out;
  const std::string open = "{\"" + std::string(key) + "\":";
  for (size_t i = 1; i < depth; ++i) out += open;
  out += "{}";
  out.append(depth - 1, '}');
  return out;
}

// The depths every reader is tried with: the limit itself, one above it, and a document
// of 100,000 levels (about 200 KB) that would exhaust the stack of a recursive walk.
inline constexpr size_t kAtTheLimit = 128;
inline constexpr size_t kOverTheLimit = 129;
inline constexpr size_t kHundredThousand = 100000;

}  // namespace vezevodu::base::deepjson
