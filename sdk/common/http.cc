/*
 * Keeps header fields under canonical names, serves bodies from memory and turns status codes into
 * text. Header methods that take a name first pass it through CanonicalHeaderKey, so writes and
 * lookups with different letter case meet in one map entry. Bodies made by NewBytesBody keep a
 * read offset, so sharing one shares its position. StatusLine builds on StatusText.
 */
#include "sdk/common/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace vezevodu::common {

namespace {

// Takes unsigned char because std::isalnum is undefined for negative values, which a plain char
// can hold for bytes above 0x7F.
bool IsTokenChar(unsigned char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::isalnum(c) || kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    // One such byte leaves the whole name as written, so "my key" and "My Key" stay two different
    // fields.
    if (!IsTokenChar(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  // Starts true for the first letter and turns true again after each hyphen: "vqt-obo-token"
  // becomes "Vqt-Obo-Token", "ETAG" becomes "Etag".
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

// An absent field and one whose first value is empty both give ""; Has tells them apart.
std::string Header::Get(std::string_view name) const {
  const auto* v = Values(name);
  return v && !v->empty() ? v->front() : std::string();
}

// The pointer leads into the map: it dangles once Del removes the field, and a later Set or Add
// changes what it shows.
const std::vector<std::string>* Header::Values(std::string_view name) const {
  auto it = fields_.find(CanonicalHeaderKey(name));
  return it == fields_.end() ? nullptr : &it->second;
}

void Header::Del(std::string_view name) { fields_.erase(CanonicalHeaderKey(name)); }

Body::~Body() = default;

namespace {

class BytesBody : public Body {
 public:
  explicit BytesBody(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Result<std::string> ReadAll() override {
    // The first call returns everything and moves the offset to the end; from there substr yields
    // "". Close leaves both members alone, so reading after it still works.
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
  // The views point at string literals, so a returned text stays valid for the life of the
  // program.
  auto it = kTexts.find(code);
  return it == kTexts.end() ? std::string_view() : it->second;
}

// An unknown code keeps the separator: 299 gives "299 " with a trailing space.
std::string StatusLine(int code) { return fmt::format("{} {}", code, StatusText(code)); }

// The result of Close is dropped, so callers on an error path keep their own error.
void CloseBodyIfValid(const ResponsePtr& response) {
  if (response && response->body) (void)response->body->Close();
}

}  // namespace vezevodu::common
