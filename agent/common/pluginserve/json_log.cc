/*
 * Turns a log entry into one line of JSON and hands it to a writer. Members are collected already
 * encoded in a sorted map, so their order follows the keys and not the order of the fields. The
 * logger adds the time from its clock and serializes writes with its mutex.
 */
#include "agent/common/pluginserve/json_log.h"

#include <map>

#include "core/base/json_text.h"
#include "core/base/text.h"

namespace vezevodu::pluginserve {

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
  // Reached only for a value outside the enumerators, such as one made by a cast.
  return "info";
}

std::string FormatFrameworkLine(base::TimePoint now, LogLevel level, std::string_view message,
                                const std::vector<LogField>& fields) {
  std::map<std::string, std::string> members;  // key -> encoded value, sorted by key
  for (const LogField& f : fields) {
    // When a key occurs twice, the later field wins.
    members[f.key] = std::holds_alternative<int64_t>(f.value)
                         ? std::to_string(std::get<int64_t>(f.value))
                         : base::QuoteJSON(std::get<std::string>(f.value));
  }
  // The entry's own keys win over fields that happen to use the same names.
  members["@level"] = base::QuoteJSON(LevelName(level));
  members["@message"] = base::QuoteJSON(message);
  members["@timestamp"] = base::QuoteJSON(base::FormatRFC3339(now, base::Zone::kLocal, 6));
  std::string line = "{";
  for (const auto& [key, value] : members) {
    if (line.size() > 1) line += ',';
    line += base::QuoteJSON(key);
    line += ':';
    line += value;
  }
  line += "}\n";
  return line;
}

// A null clock selects the system clock; a given one is not owned and must outlive the logger.
FrameworkLogger::FrameworkLogger(std::shared_ptr<logger::Writer> out, base::Clock* clock)
    : out_(std::move(out)), clock_(clock ? clock : &base::SystemClock()) {}

void FrameworkLogger::Log(LogLevel level, std::string_view message,
                          const std::vector<LogField>& fields) {
  const std::string line = FormatFrameworkLine(clock_->Now(), level, message, fields);
  // The line is built before locking, so only the write is serialized.
  std::lock_guard lock(mu_);
  if (out_) (void)out_->Write(line);
}

}  // namespace vezevodu::pluginserve
