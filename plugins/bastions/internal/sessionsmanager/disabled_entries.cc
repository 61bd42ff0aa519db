#include "plugins/bastions/internal/sessionsmanager/disabled_entries.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace vezevodu::sessionsmanager {

namespace {

constexpr char kCommentByte = '#';
// Enough base64 for the blob's length field and any key type name.
constexpr size_t kMaxTypePrefixChars = 4 * 96;

struct Line {
  size_t begin = 0;
  // Where its text ends: before its line feed and a carriage return before it.
  size_t text_end = 0;
  // After its line feed (or the end of the content).
  size_t end = 0;
  // The text without a carriage return and blanks at its end.
  std::string_view text;
};

std::string_view TrimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::vector<Line> SplitLines(std::string_view content) {
  std::vector<Line> out;
  for (size_t pos = 0; pos < content.size();) {
    const size_t nl = content.find('\n', pos);
    Line l;
    l.begin = pos;
    l.text_end = nl == std::string_view::npos ? content.size() : nl;
    l.end = nl == std::string_view::npos ? content.size() : nl + 1;
    if (l.text_end > pos && content[l.text_end - 1] == '\r') --l.text_end;
    l.text = TrimEnd(content.substr(pos, l.text_end - pos));
    out.push_back(l);
    pos = l.end;
  }
  return out;
}

bool Blank(std::string_view text) {
  return text.find_first_not_of(" \t") == std::string_view::npos;
}

// A marker line "#<id>": "#" and one word.
bool IsMarker(std::string_view text) {
  return text.size() > 1 && text[0] == kCommentByte &&
         text.find_first_of(" \t", 1) == std::string_view::npos;
}

// The index of the first line after `i` that is not blank.
std::optional<size_t> NextNonBlank(const std::vector<Line>& lines, size_t i) {
  for (size_t j = i + 1; j < lines.size(); ++j) {
    if (!Blank(lines[j].text)) return j;
  }
  return std::nullopt;
}

std::string_view Field(std::string_view s, size_t* pos) {
  const size_t b = s.find_first_not_of(" \t", *pos);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_first_of(" \t", b);
  if (e == std::string_view::npos) e = s.size();
  *pos = e;
  return s.substr(b, e - b);
}

// The key type name written at the start of a base64 key blob, if it decodes.
std::optional<std::string> BlobType(std::string_view blob) {
  size_t n = std::min(blob.size(), kMaxTypePrefixChars);
  n -= n % 4;
  if (n < 8) return std::nullopt;
  std::string raw(n / 4 * 3, '\0');
  const int got =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                      reinterpret_cast<const unsigned char*>(blob.data()), static_cast<int>(n));
  if (got < 4) return std::nullopt;
  const auto* u = reinterpret_cast<const unsigned char*>(raw.data());
  const uint32_t len =
      (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
  if (len == 0 || len > static_cast<uint32_t>(got) - 4) return std::nullopt;
  return raw.substr(4, len);
}

// A key line with "#" over its first byte: its first field is the type in its blob without
// the type's first letter.
bool LooksDisabled(std::string_view text) {
  if (text.size() < 2 || text[0] != kCommentByte) return false;
  size_t pos = 1;
  if (text[1] == ' ' || text[1] == '\t') return false;
  const std::string_view type_rest = Field(text, &pos);
  const std::string_view blob = Field(text, &pos);
  const std::optional<std::string> type = BlobType(blob);
  return type && type->size() == type_rest.size() + 1 && type->substr(1) == type_rest;
}

// `key` with "#" over its first byte.
std::string DisabledForm(std::string_view key) {
  std::string out(TrimEnd(key));
  if (!out.empty()) out[0] = kCommentByte;
  return out;
}

}  // namespace

std::vector<size_t> SessionKeyLines(std::string_view content, std::string_view id,
                                    std::string_view key) {
  std::vector<size_t> out;
  const std::string marker = std::string(1, kCommentByte) + std::string(id);
  const std::string_view enabled = TrimEnd(key);
  const std::string disabled = DisabledForm(key);
  if (id.empty() || enabled.empty()) return out;
  const std::vector<Line> lines = SplitLines(content);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text != marker) continue;
    const std::optional<size_t> j = NextNonBlank(lines, i);
    if (j && (lines[*j].text == enabled || lines[*j].text == disabled)) {
      out.push_back(lines[*j].begin);
    }
  }
  return out;
}

std::string CutDisabledEntries(std::string_view content, std::string_view id, std::string_view key,
                               bool* cut) {
  *cut = false;
  const std::vector<Line> lines = SplitLines(content);
  const std::string own_marker = std::string(1, kCommentByte) + std::string(id);
  const std::string own_disabled = key.empty() ? std::string() : DisabledForm(key);
  std::string out;
  out.reserve(content.size());
  size_t kept_from = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!IsMarker(lines[i].text)) continue;
    const std::optional<size_t> j = NextNonBlank(lines, i);
    if (!j) continue;
    const std::string_view text = lines[*j].text;
    const bool own =
        !id.empty() && !own_disabled.empty() && lines[i].text == own_marker && text == own_disabled;
    if (!own && !LooksDisabled(text)) continue;
    // As the plugin wrote it: "\n#<id>\n<key>", the line end before the marker included and
    // the disabled line's own line end kept; at the start of the file, the line end after.
    size_t from = lines[i].begin;
    size_t to = lines[*j].text_end;
    if (from > 0) {
      --from;
      if (from > 0 && content[from - 1] == '\r') --from;
    } else {
      to = lines[*j].end;
    }
    if (from < kept_from) from = kept_from;
    out.append(content.substr(kept_from, from - kept_from));
    kept_from = to;
    *cut = true;
    i = *j;
  }
  out.append(content.substr(std::min(kept_from, content.size())));
  return out;
}

}  // namespace vezevodu::sessionsmanager
