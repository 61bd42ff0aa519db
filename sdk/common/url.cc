// URLs: parsing, percent-encoding and the texts a request line and a signature use.
#include <string>

#include "core/base/text.h"
#include "sdk/common/http.h"

namespace vezevodu::common {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) {
  return IsDigitChar(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that IsHexDigit accepted; others give a meaningless number. 'f' gives 15.
int HexValue(char c) {
  if (IsDigitChar(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The part of a URL being written or read. The same character can be a delimiter in one part and
// plain data in another, so the escaping rules depend on it.
enum class Mode { kHost, kPath, kPathSegment, kQueryComponent, kUserInfo };

// Whether `c` must be percent-encoded in the given part of a URL (RFC 3986 with the usual
// leniency for sub-delimiters in hosts and paths).
bool ShouldEscape(char c, Mode mode) {
  if (IsAlpha(c) || IsDigitChar(c)) return false;
  if (mode == Mode::kHost) {
    // Characters let through in a host on top of the unreserved ones. The colon and brackets are
    // needed for ports and IPv6 addresses.
    static constexpr std::string_view kHostOK = "!$&'()*+,;=:[]<>\"";
    if (kHostOK.find(c) != std::string_view::npos) return false;
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // '/' shows the difference: it stays in a whole path, where it separates segments, but
      // becomes %2F inside one segment or a query value.
      switch (mode) {
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kPath:
          return c == '?';
        case Mode::kUserInfo:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kHost:
          return false;
      }
  }
  // What is left is escaped in every mode: control characters, '%' itself and bytes of 0x80 and
  // above. A space ends here too, though Escape turns it into '+' for queries first.
  return true;
}

// "a b/c" becomes "a+b%2Fc" as a query component and "a%20b%2Fc" as a path segment.
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      // char may be signed; without the cast a byte such as 0xC3 would be negative and index
      // outside the digit table.
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Decodes %XX and copies the rest. A '+' stays a '+', so this does not undo the query form of
// Escape.
base::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%41" gives 'A', while "%4" at the end of the text is an error
      // that quotes what is there.
      if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return base::Errorf("invalid URL escape {}", base::Quote(bad));
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
      continue;
    }
    // Only hosts are checked for raw characters that should have been escaped. Non-ASCII bytes
    // pass as they are.
    if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 && ShouldEscape(c, mode)) {
      return base::Errorf("invalid character {} in host name", base::Quote(std::string(1, c)));
    }
    out += c;
  }
  return out;
}

// Whether `raw` is an acceptable escaped form of a path (no byte that must be escaped).
bool ValidEncoded(std::string_view raw) {
  static constexpr std::string_view kAllowed = "!$&'()*+,;=:@[]";
  for (char c : raw) {
    // '%' passes without a look at the digits after it; EscapedPath finds a broken escape when it
    // decodes the text.
    if (kAllowed.find(c) != std::string_view::npos || c == '%') continue;
    if (ShouldEscape(c, Mode::kPath)) return false;
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  // No port is fine, and so is a lone ':', since the digit check then runs over nothing.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), IsDigitChar);
}

base::Result<std::string> ParseHost(std::string_view host) {
  // Inside brackets colons belong to the address, so the port is looked for after the last ']':
  // "[::1]:8080" yields ":8080". The port is checked but remains part of the returned host.
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::Error::New("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) {
      return base::Errorf("invalid port {} after host", base::Quote(port));
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) {
      return base::Errorf("invalid port {} after host", base::Quote(port));
    }
  }
  return Unescape(host, Mode::kHost);
}

// Peels the text in a fixed order: fragment, scheme, query, authority, and the rest is the path.
// Control characters are refused first, so a line break cannot get into any part.
base::Result<URL> Parse(std::string_view raw) {
  URL u;
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Error::New("net/url: invalid control character in URL");
    }
  }
  // The fragment never leaves the client.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) raw = raw.substr(0, hash);
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigitChar(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Error::New("missing protocol scheme");
      u.scheme = base::ToLowerASCII(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // An opaque reference such as "localhost:8081": no host, no path.
      return u;
    }
    const size_t colon = rest.find(':');
    // With no '/' in the text find gives npos, the largest value, so a colon counts as being in
    // the first segment.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return base::Error::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host_part = authority;
    // The last '@' divides, so an earlier one stays in the user information, which is kept
    // undecoded.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      host_part = authority.substr(at + 1);
    }
    auto host = ParseHost(host_part);
    if (!host.ok()) return host.error();
    u.host = std::move(host).value();
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path.ok()) return path.error();
  u.path = std::move(path).value();
  // The written form is kept only when encoding the path again would lose it: "/a%2Fb" decodes to
  // "/a/b", which would be written back with a bare slash.
  if (Escape(u.path, Mode::kPath) != rest) u.raw_path = std::string(rest);
  return u;
}

}  // namespace

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path)) {
    auto p = Unescape(raw_path, Mode::kPath);
    // The written form counts only while it still decodes to `path`. If a caller changes `path`
    // after parsing, the outdated form is ignored.
    if (p.ok() && *p == path) return raw_path;
  }
  // Escape would turn the asterisk into "%2A".
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::RequestURI() const {
  std::string out = EscapedPath();
  if (out.empty()) out.push_back('/');
  if (!raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!scheme.empty() || !host.empty() || !userinfo.empty()) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
  }
  std::string p = EscapedPath();
  // Keeps a path set without a leading slash from running into the host name.
  if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
  out += p;
  if (!raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

base::Result<URL> ParseURL(std::string_view text) {
  auto u = Parse(text);
  if (!u.ok()) {
    // Adds the whole input, quoted, in front of the reason.
    return base::Errorf("parse {}: {}", base::Quote(text), u.error().Text());
  }
  return u;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }

}  // namespace vezevodu::common
