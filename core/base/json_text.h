// JSON string literals as the code base's JSON writers put them on the wire and in files:
// the one string escaper behind the SDK's request bodies, the plugin's JSON files and the
// serving layer's log lines; and the nesting limit of every reader of outside JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vezevodu::base {

// The escapes on which the writers differ.
struct JSONStringOptions {
  // Backspace and form feed as \b and \f; when false as \u0008 and \u000c, as the SDK's
  // request bodies have always written them.
  bool short_backspace_formfeed = true;
};

// Appends `text` as a JSON string literal, in double quotes: \" and \\; \n, \r, \t (and
// \b, \f as `options` say); \u00XX for every other control character; <, > and & as
// \u003c, \u003e and \u0026, so the text can be embedded in HTML; U+2028 and U+2029 as
// \u2028 and \u2029, which end a line in JavaScript; and every byte that is not part of
// valid UTF-8 as \ufffd. Everything else, DEL included, is copied as it is.
void AppendJSONString(std::string& out, std::string_view text, JSONStringOptions options = {});

// The same literal as a text of its own.
std::string QuoteJSON(std::string_view text, JSONStringOptions options = {});

// The deepest nesting of arrays and objects that a reader of outside JSON (tokens, the
// services' answers, instance metadata, region files, the collection file) accepts. No
// document the plugin reads needs more than a handful of levels; the limit keeps every
// recursive walk over a decoded document far from the end of the stack.
inline constexpr size_t kMaxJSONNesting = 128;

// Fails with "JSON nesting exceeds 128 levels at offset N" when the text opens more than
// `max_nesting` arrays and objects inside one another (brackets inside strings do not
// count). Readers call it before parsing; it reads the text once and allocates nothing.
// Text that is not JSON passes unless it is too deep; the parser then judges it.
Error CheckJSONNesting(std::string_view text, size_t max_nesting = kMaxJSONNesting);

}  // namespace vezevodu::base
