#include "sdk/common/http.h"

#include <fmt/format.h>

#include <algorithm>

#include "agent/common/base/text.h"

namespace vezevodu::common {

namespace {

bool IsTokenChar(unsigned char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::isalnum(c) || kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) {
  return IsDigitChar(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int HexValue(char c) {
  if (IsDigitChar(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

enum class Mode { kHost, kPath, kPathSegment, kQueryComponent, kUserInfo };

// Whether `c` must be percent-encoded in the given part of a URL (RFC 3986 with the usual
// leniency for sub-delimiters in hosts and paths).
bool ShouldEscape(char c, Mode mode) {
  if (IsAlpha(c) || IsDigitChar(c)) return false;
  if (mode == Mode::kHost) {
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
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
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

base::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return base::Errorf("invalid URL escape {}", base::Quote(bad));
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
      continue;
    }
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
    if (kAllowed.find(c) != std::string_view::npos || c == '%') continue;
    if (ShouldEscape(c, Mode::kPath)) return false;
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), IsDigitChar);
}

base::Result<std::string> ParseHost(std::string_view host) {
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
  if (Escape(u.path, Mode::kPath) != rest) u.raw_path = std::string(rest);
  return u;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

void Header::Set(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)] = {std::move(value)};
}

void Header::Add(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

std::string Header::Get(std::string_view name) const {
  const auto* v = Values(name);
  return v && !v->empty() ? v->front() : std::string();
}

const std::vector<std::string>* Header::Values(std::string_view name) const {
  auto it = fields_.find(CanonicalHeaderKey(name));
  return it == fields_.end() ? nullptr : &it->second;
}

void Header::Del(std::string_view name) { fields_.erase(CanonicalHeaderKey(name)); }

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p.ok() && *p == path) return raw_path;
  }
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
    return base::Errorf("parse {}: {}", base::Quote(text), u.error().Text());
  }
  return u;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }

Body::~Body() = default;

namespace {

class BytesBody : public Body {
 public:
  explicit BytesBody(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Result<std::string> ReadAll() override {
    std::string out = bytes_.substr(std::min(offset_, bytes_.size()));
    offset_ = bytes_.size();
    return out;
  }
  base::Error Close() override { return {}; }

 private:
  std::string bytes_;
  size_t offset_ = 0;
};

}  // namespace

std::shared_ptr<Body> NewBytesBody(std::string bytes) {
  return std::make_shared<BytesBody>(std::move(bytes));
}

HTTPRequestDispatcher::~HTTPRequestDispatcher() = default;

std::string_view StatusText(int code) {
  static const std::map<int, std::string_view> kTexts = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  auto it = kTexts.find(code);
  return it == kTexts.end() ? std::string_view() : it->second;
}

std::string StatusLine(int code) { return fmt::format("{} {}", code, StatusText(code)); }

void CloseBodyIfValid(const ResponsePtr& response) {
  if (response && response->body) (void)response->body->Close();
}

bool IsCredentialHeader(std::string_view name) {
  static const std::string_view kCredentials[] = {"Authorization", "Vqt-Obo-Token",
                                                  "Proxy-Authorization"};
  const std::string key = CanonicalHeaderKey(name);
  return std::find(std::begin(kCredentials), std::end(kCredentials), key) != std::end(kCredentials);
}

namespace {

void AppendHeaders(const Header& header, std::string& out) {
  for (const auto& [name, values] : header.fields()) {
    for (const auto& v : values) {
      out += name;
      out += ": ";
      out += IsCredentialHeader(name) ? std::string(kDumpMask) : v;
      out += "\r\n";
    }
  }
}

// Reads the body for a dump and puts an identical reader back in its place.
base::Result<std::string> TakeBodyCopy(std::shared_ptr<Body>& body) {
  if (!body) return std::string();
  auto bytes = body->ReadAll();
  if (!bytes.ok()) return bytes.error();
  (void)body->Close();
  body = NewBytesBody(*bytes);
  return bytes;
}

}  // namespace

base::Result<std::string> DumpRequestOut(HTTPRequest& request, bool with_body) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", request.method, request.url.RequestURI());
  out += "Host: " + (request.host.empty() ? request.url.host : request.host) + "\r\n";
  Header header = request.header;
  header.Del("Host");
  AppendHeaders(header, out);
  out += "\r\n";
  if (with_body && request.content_length <= kMaxBodyLengthForLogging) {
    auto body = TakeBodyCopy(request.body);
    if (!body.ok()) return body.error();
    out += *body;
  }
  return out;
}

base::Result<std::string> DumpResponse(HTTPResponse& response, bool with_body) {
  std::string status = response.status.empty() ? StatusLine(response.status_code) : response.status;
  std::string out = fmt::format("{} {}\r\n", response.proto, status);
  AppendHeaders(response.header, out);
  out += "\r\n";
  if (with_body && response.content_length <= kMaxBodyLengthForLogging) {
    auto body = TakeBodyCopy(response.body);
    if (!body.ok()) return body.error();
    out += *body;
  }
  return out;
}

}  // namespace vezevodu::common
