/*
 * Converts between record fields and HTTP messages. A request starts in MakeDefaultHTTPRequest,
 * gains headers, path and query values and perhaps a body, and ends in FinishRequest, which must
 * come last because it supplies a content type that SetBinaryBody would then leave in place. On
 * the way back the typed header readers build on ResponseHeader, and ReadJSONBody builds on
 * ReadBodyText. An absent value travels as an empty optional, distinct from an error, in both
 * directions.
 */
#include "sdk/common/marshal.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/base/text.h"
#include "sdk/common/json.h"
#include "sdk/common/random.h"
#include "sdk/common/sdk_logger.h"
#include "sdk/common/version.h"

namespace vezevodu::common {

namespace {

constexpr std::string_view kClientInfoHeader = "vqt-client-info";
constexpr std::string_view kContentLengthHeader = "Content-Length";

base::Error HeaderFailure(std::string_view field, const base::Error& why) {
  return base::Errorf("unmarshaling response to a header failed for field {}, due to {}", field,
                      why.Text());
}

}  // namespace

HTTPRequest MakeDefaultHTTPRequest(std::string_view method, std::string_view path,
                                   base::Clock& clock) {
  HTTPRequest r;
  r.method = std::string(method);
  r.url.SetPath(std::string(path));
  // Holds for a request without a body; SetJSONBody replaces it with the real size.
  r.header.Set(kContentLengthHeader, "0");
  r.header.Set("Date", base::FormatHTTPDate(clock.Now()));
  r.header.Set(kClientInfoHeader, ClientInfo());
  r.header.Set("Accept", "*/*");
  return r;
}

std::string HeaderText(bool v) { return v ? "true" : "false"; }
std::string HeaderText(int64_t v) { return std::to_string(v); }
std::string HeaderText(uint64_t v) { return std::to_string(v); }
std::string HeaderText(int v) { return std::to_string(v); }
std::string HeaderText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  // Without a precision, to_chars gives the shortest digits that read back as v, so 0.1 stays 0.1
  // and 1e9 becomes 1000000000. The longest fixed forms take a few hundred characters, 326 for
  // 5e-324, so buf holds them and the error code is not looked at.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}
std::string HeaderText(const std::string& v) { return v; }
std::string HeaderText(const SDKTime& v) { return v.Format(); }
std::string HeaderText(const SDKDate& v) { return v.Format(); }

base::Error AddHeaderField(HTTPRequest& request, std::string_view name,
                           std::optional<std::string> value, bool mandatory,
                           std::string_view field) {
  if (name.empty()) {
    return base::Errorf("marshaling request to a header requires the 'name' tag for field: {}",
                        field);
  }
  // Runs before the null check, so an absent request id is filled in even when the field is
  // mandatory.
  value = GenerateVqtRequestID(name, std::move(value));
  if (!value) {
    if (mandatory) {
      return base::Errorf("marshaling request to a header requires not nil pointer for field: {}",
                          field);
    }
    Debugf("Header value is not mandatory and is nil pointer in field: {}. Skipping header", field);
    return {};
  }
  if (base::ToLowerASCII(name) == "content-length") {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    // Both tests are needed: from_chars stops quietly at the first character it cannot use, so 12a
    // reads as 12 with no error and only the end pointer shows the rest.
    if (ec != std::errc() || p != value->data() + value->size()) {
      return base::Errorf("can not marshal field: {}. content-length is not a number", field);
    }
    request.content_length = n;
  }
  if (CanonicalHeaderKey(name) == kContentTypeHeader) {
    request.header.Set(name, std::move(*value));
  } else {
    request.header.Add(name, std::move(*value));
  }
  return {};
}

base::Error SetPathParam(HTTPRequest& request, std::string_view name, std::string_view value,
                         std::string_view field) {
  // An empty value would leave an empty segment, and the path could then address a different
  // resource.
  if (value.empty()) {
    return base::Errorf("value binded to path parameter must not be empty for field: {}", field);
  }
  std::string path = request.url.path;
  const size_t open = path.find('{');
  // Any brace pair marks the path as a template, whatever name it holds; only a path without one
  // gets the value appended.
  if (open != std::string::npos && path.find('}', open) != std::string::npos) {
    const std::string placeholder = "{" + std::string(name) + "}";
    // The value is one path segment: escaping keeps a "/" in it from adding segments.
    const std::string escaped = PathEscape(value);
    // The search runs over the old path while the result grows in out, so inserted text is never
    // searched again. With /n/{id}/c/{id}, name id and value x, pos moves from 0 to 7, then to 14,
    // and out becomes /n/x/c/x.
    size_t pos = 0;
    std::string out;
    while (true) {
      const size_t at = path.find(placeholder, pos);
      if (at == std::string::npos) break;
      out += path.substr(pos, at - pos) + escaped;
      pos = at + placeholder.size();
    }
    out += path.substr(pos);
    // The path now holds escaped text: parse it back so that path and raw path agree.
    auto parsed = ParseURL(out);
    if (!parsed.ok()) return parsed.error();
    request.url.path = parsed->path;
    // An empty raw_path from the parser is replaced by the escaped text itself, so this branch
    // leaves raw_path filled.
    request.url.raw_path = parsed->raw_path.empty() ? out : parsed->raw_path;
  } else {
    request.url.SetPath(path + "/" + std::string(value));
  }
  return {};
}

void AddQueryParam(HTTPRequest& request, std::string_view name,
                   const std::optional<std::string>& value, bool omit_empty) {
  // Absent and empty differ: an empty value without omit_empty is still sent, as name= with
  // nothing after it.
  if (!value || (omit_empty && value->empty())) return;
  // q refers to the request's own query, so parameters pile up in call order: a=1 followed by
  // limit and 10 gives a=1&limit=10.
  std::string& q = request.url.raw_query;
  if (!q.empty()) q += '&';
  q += QueryEscape(name) + "=" + QueryEscape(*value);
}

void AddQueryList(HTTPRequest& request, std::string_view name,
                  const std::vector<std::string>& values, CollectionFormat format) {
  // The joined text is escaped as one value. An empty list still adds name= here, while kMulti
  // adds nothing for it.
  if (format == CollectionFormat::kCSV) {
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) joined += (i ? "," : "") + values[i];
    AddQueryParam(request, name, joined);
    return;
  }
  for (const auto& v : values) AddQueryParam(request, name, v);
}

base::Error SetJSONBody(HTTPRequest& request, const nlohmann::json& body, bool log_body) {
  auto text = EncodeJSON(body);
  if (!text.ok()) return text.error();
  if (log_body && GetSDKLogger().LogLevel() >= kLogLevelVerbose)
    Debugf("Marshaled body is: {}\n", *text);
  // The closure owns its copy, so every get_body call yields a new unread body, which a resend
  // needs after the first was consumed, even once this function has returned.
  const std::string bytes = *text;
  request.body = NewBytesBody(bytes);
  request.get_body = [bytes]() -> base::Result<std::shared_ptr<Body>> {
    return NewBytesBody(bytes);
  };
  request.content_length = static_cast<int64_t>(bytes.size());
  request.header.Set(kContentLengthHeader, std::to_string(bytes.size()));
  request.header.Set(kContentTypeHeader, std::string(kJSONContentType));
  return {};
}

void SetBinaryBody(HTTPRequest& request, std::string bytes) {
  // The size is taken before the move below empties bytes.
  request.content_length = static_cast<int64_t>(bytes.size());
  request.body = NewBytesBody(std::move(bytes));
  if (!request.header.Has(kContentTypeHeader)) {
    request.header.Set(kContentTypeHeader, std::string(kOctetStreamContentType));
  }
}

void FinishRequest(HTTPRequest& request) {
  if (!request.header.Has(kContentTypeHeader)) {
    request.header.Set(kContentTypeHeader, std::string(kJSONContentType));
  }
}

std::optional<std::string> ResponseHeader(const HTTPResponse& response, std::string_view name) {
  std::string v = response.header.Get(name);
  // An empty value counts as missing, so the typed readers never try to convert empty text.
  if (v.empty()) {
    Debugf("Unmarshalling did not find header with name:{}", name);
    return std::nullopt;
  }
  return v;
}

base::Result<std::optional<bool>> ResponseHeaderBool(const HTTPResponse& response,
                                                     std::string_view name,
                                                     std::string_view field) {
  auto v = ResponseHeader(response, name);
  if (!v) return std::optional<bool>();
  // The match is exact, so tRUE or yes fails instead of reading as false.
  static const std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (*v == t) return std::optional<bool>(true);
  }
  for (auto f : kFalse) {
    if (*v == f) return std::optional<bool>(false);
  }
  return HeaderFailure(field, base::Errorf("invalid syntax for a flag: {}", base::Quote(*v)));
}

base::Result<std::optional<int64_t>> ResponseHeaderInt(const HTTPResponse& response,
                                                       std::string_view name,
                                                       std::string_view field) {
  auto v = ResponseHeader(response, name);
  if (!v) return std::optional<int64_t>();
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // Rejects trailing text as well as overflow: 12a leaves p short of the end, and
  // 9223372036854775808 sets ec.
  if (ec != std::errc() || p != v->data() + v->size()) {
    return HeaderFailure(field, base::Errorf("invalid integer: {}", base::Quote(*v)));
  }
  return std::optional<int64_t>(n);
}

base::Result<std::optional<SDKTime>> ResponseHeaderTime(const HTTPResponse& response,
                                                        std::string_view name,
                                                        std::string_view field) {
  auto v = ResponseHeader(response, name);
  if (!v) return std::optional<SDKTime>();
  auto t = TryParsingTimeWithValidFormatsForHeaders(*v, name);
  if (!t.ok()) return HeaderFailure(field, t.error());
  return std::optional<SDKTime>(SDKTime{*t});
}

base::Result<std::optional<SDKDate>> ResponseHeaderDate(const HTTPResponse& response,
                                                        std::string_view name,
                                                        std::string_view field) {
  auto v = ResponseHeader(response, name);
  if (!v) return std::optional<SDKDate>();
  // A date header may carry a whole time stamp; its calendar day in UTC is the date.
  auto t = TryParsingTimeWithValidFormatsForHeaders(*v, name);
  if (!t.ok()) {
    auto d = SDKDate::Parse(*v);
    // When both parsers fail, the time stamp parser's error is the one reported.
    if (!d.ok()) return HeaderFailure(field, t.error());
    return std::optional<SDKDate>(*d);
  }
  // floor rounds toward earlier days even before 1970, where truncation would turn
  // 1969-12-31T23:00Z into 1970-01-01.
  const auto day = std::chrono::floor<std::chrono::days>(*t);
  return std::optional<SDKDate>(SDKDate{std::chrono::year_month_day(day)});
}

base::Result<std::optional<std::string>> ReadBodyText(HTTPResponse& response) {
  if (!response.body) return std::optional<std::string>();
  auto bytes = response.body->ReadAll();
  if (!bytes.ok()) return bytes.error();
  return std::optional<std::string>(std::move(bytes).value());
}

base::Result<std::optional<nlohmann::ordered_json>> ReadJSONBody(HTTPResponse& response) {
  auto text = ReadBodyText(response);
  if (!text.ok()) return text.error();
  // The read itself succeeded here; it is the inner optional that says there was no body.
  if (!*text) return std::optional<nlohmann::ordered_json>();
  auto decoded = DecodeJSON(**text);
  if (!decoded.ok()) return decoded.error();
  return std::optional<nlohmann::ordered_json>(std::move(decoded).value());
}

}  // namespace vezevodu::common
