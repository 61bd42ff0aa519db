// Matching a name against a wildcard pattern: "*" stands for any run of characters (none
// included), "?" for any one character, every other character for itself.
#pragma once

#include <string_view>

namespace vezevodu::base {

// Whether `pattern` matches all of `name`. Greedy with one point of return per "*", so
// linear in practice and never exponential.
inline bool MatchWildcard(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace vezevodu::base
