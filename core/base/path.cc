/*
 * Cleaning splits the text at slashes into views of the input, keeps the elements that survive on
 * a stack, and writes them out with single slashes. Joining and taking the directory both end in
 * that cleaning.
 */
#include "core/base/path.h"

#include <vector>

namespace vezevodu::base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // "a/../../b" drops "a", keeps the second ".." and gives "../b"; "/../b" has nothing to drop
      // and gives "/b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(elem);  // a relative path may climb above its start
      }
      continue;
    }
    kept.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '/';
    out += kept[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  // Cleaning an empty text would give ".", not "".
  return any ? CleanPath(joined) : std::string();
}

std::string PathDir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the part cleaned, so "/x" gives "/" and not ".".
  return CleanPath(path.substr(0, slash + 1));
}

}  // namespace vezevodu::base
