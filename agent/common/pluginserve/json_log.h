// The serving layer's own log: one JSON object per line on the standard error that the
// process inherited, keys in lexical order, every level written.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/common/logger/logger.h"
#include "core/base/clock.h"

namespace vezevodu::pluginserve {

enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError };

// "trace", "debug", "info", "warn", "error".
std::string_view LevelName(LogLevel level);

// One key/value pair of an entry: texts (errors as their text) or integers.
struct LogField {
  std::string key;
  std::variant<std::string, int64_t> value;
};

// One log line: {"@level":..,"@message":..,"@timestamp":..,<fields>} with all keys in
// lexical order (a later field wins over an earlier one with the same key), then a line
// feed. Keys and texts are written by base::QuoteJSON (\b and \f short; <, > and &
// escaped). The time stamp is local time in RFC 3339 form with six fractional digits.
std::string FormatFrameworkLine(base::TimePoint now, LogLevel level, std::string_view message,
                                const std::vector<LogField>& fields);

// Writes framework lines to one destination; safe from any thread.
class FrameworkLogger {
 public:
  explicit FrameworkLogger(std::shared_ptr<logger::Writer> out, base::Clock* clock = nullptr);

  void Log(LogLevel level, std::string_view message, const std::vector<LogField>& fields = {});
  void Trace(std::string_view m, const std::vector<LogField>& f = {}) {
    Log(LogLevel::kTrace, m, f);
  }
  void Debug(std::string_view m, const std::vector<LogField>& f = {}) {
    Log(LogLevel::kDebug, m, f);
  }
  void Info(std::string_view m, const std::vector<LogField>& f = {}) { Log(LogLevel::kInfo, m, f); }
  void Warn(std::string_view m, const std::vector<LogField>& f = {}) { Log(LogLevel::kWarn, m, f); }
  void Error(std::string_view m, const std::vector<LogField>& f = {}) {
    Log(LogLevel::kError, m, f);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<logger::Writer> out_;
  base::Clock* clock_;
};

}  // namespace vezevodu::pluginserve
