// Slash-separated path texts: cleaning and joining, the way configuration and log paths
// are combined everywhere in the agent.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vezevodu::base {

// The shortest equivalent path by pure text processing: repeated slashes become one,
// "." elements go, an inner ".." removes the element before it, ".." at the start of a
// rooted path goes. A relative path stays relative; the empty path becomes ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with one slash between them and cleans the result; ""
// when every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// The directory part of a path: everything before the last slash, cleaned ("." when
// there is no slash).
std::string PathDir(std::string_view path);

}  // namespace vezevodu::base
