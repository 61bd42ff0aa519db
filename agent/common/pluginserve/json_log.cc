#include "agent/common/pluginserve/json_log.h"

#include <map>

#include "agent/common/base/text.h"

namespace vezevodu::pluginserve {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the front of `s`, or 0 when it is not valid
// (overlong forms, surrogates and values above U+10FFFF included).
size_t ValidUTF8Length(std::string_view s, char32_t* out) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t n;
  char32_t cp;
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  *out = cp;
  return n;
}

}  // namespace

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return "trace";
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kError:
      return "error";
  }
  return "info";
}

std::string JSONQuote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    char32_t cp = 0;
    const size_t n = ValidUTF8Length(text, &cp);
    if (n == 0) {
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&') {
          out += "\\u00";
          out += kHexDigits[cp >> 4];
          out += kHexDigits[cp & 0xF];
        } else {
          out.append(text.substr(0, n));
        }
    }
    text.remove_prefix(n);
  }
  out += '"';
  return out;
}

std::string FormatFrameworkLine(base::TimePoint now, LogLevel level, std::string_view message,
                                const std::vector<LogField>& fields) {
  std::map<std::string, std::string> members;  // key -> encoded value, sorted by key
  for (const LogField& f : fields) {
    members[f.key] = std::holds_alternative<int64_t>(f.value)
                         ? std::to_string(std::get<int64_t>(f.value))
                         : JSONQuote(std::get<std::string>(f.value));
  }
  // The entry's own keys win over fields that happen to use the same names.
  members["@level"] = JSONQuote(LevelName(level));
  members["@message"] = JSONQuote(message);
  members["@timestamp"] = JSONQuote(base::FormatRFC3339(now, base::Zone::kLocal, 6));
  std::string line = "{";
  for (const auto& [key, value] : members) {
    if (line.size() > 1) line += ',';
    line += JSONQuote(key);
    line += ':';
    line += value;
  }
  line += "}\n";
  return line;
}

FrameworkLogger::FrameworkLogger(std::shared_ptr<logger::Writer> out, base::Clock* clock)
    : out_(std::move(out)), clock_(clock ? clock : &base::SystemClock()) {}

void FrameworkLogger::Log(LogLevel level, std::string_view message,
                          const std::vector<LogField>& fields) {
  const std::string line = FormatFrameworkLine(clock_->Now(), level, message, fields);
  std::lock_guard lock(mu_);
  if (out_) (void)out_->Write(line);
}

}  // namespace vezevodu::pluginserve
