// Holder of the process-wide plugin logger "Vezevodu", set once at start-up.
#pragma once

#include <memory>

#include "agent/common/logger/logger.h"

namespace vezevodu::pluginlogger {

// The name every entry of the plugin logger carries.
inline constexpr std::string_view kPluginLoggerName = "Vezevodu";

// The process-wide plugin logger. Before Set, a logger that writes nowhere.
logger::Logger& Get();

// Publishes the plugin logger (start-up, once; tests through ScopedCapture).
void Set(std::shared_ptr<logger::Logger> l);

// For tests: while alive, the plugin logger and the plain logger write into memory, and
// every plugin logger entry at `level` or above is kept for inspection.
class ScopedCapture {
 public:
  explicit ScopedCapture(logger::Level level = logger::Level::kInfo);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<logger::Entry> entries() const;
  // Entries with exactly this message.
  std::vector<logger::Entry> With(std::string_view message) const;
  bool Has(std::string_view message) const { return !With(message).empty(); }
  // Lines written by the plugin logger, and by the plain logger.
  std::vector<std::string> lines() const { return out_->lines(); }
  std::vector<std::string> plain_lines() const { return plain_->lines(); }
  void clear();

 private:
  std::shared_ptr<logger::MemoryWriter> out_ = std::make_shared<logger::MemoryWriter>();
  std::shared_ptr<logger::MemoryWriter> plain_ = std::make_shared<logger::MemoryWriter>();
  std::shared_ptr<logger::Logger> logger_;
  logger::Logger* previous_;
  std::shared_ptr<logger::Writer> previous_plain_;
  mutable std::mutex mu_;
  std::vector<logger::Entry> entries_;
};

}  // namespace vezevodu::pluginlogger
