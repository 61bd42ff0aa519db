/*
 * Keeps one atomic pointer to the current plugin logger, which Get reads without a lock and Set or
 * a ScopedCapture replaces. Since callers hold plain references, replaced loggers are not freed:
 * they are held in a list guarded by its own mutex.
 */
#include "plugins/bastions/internal/logger/plugin_logger.h"

#include <atomic>

namespace vezevodu::pluginlogger {

namespace {

logger::Logger* Silent() {
  // Never deleted, so logging still works while static objects are destroyed at exit.
  static logger::Logger* silent =
      new logger::Logger(std::string(kPluginLoggerName), nullptr, nullptr);
  return silent;
}

std::atomic<logger::Logger*>& Current() {
  static std::atomic<logger::Logger*> current{Silent()};
  return current;
}

// Loggers published by Set stay alive for the rest of the process: threads may hold a
// reference obtained from Get at any time.
std::mutex& KeepMu() {
  static std::mutex mu;
  return mu;
}
std::vector<std::shared_ptr<logger::Logger>>& Kept() {
  static auto* kept = new std::vector<std::shared_ptr<logger::Logger>>();
  return *kept;
}

}  // namespace

logger::Logger& Get() { return *Current().load(std::memory_order_acquire); }

void Set(std::shared_ptr<logger::Logger> l) {
  // Null goes back to the silent logger, so Get always has something to dereference.
  if (!l) {
    Current().store(Silent(), std::memory_order_release);
    return;
  }
  {
    // Ownership is secured before the pointer is published; otherwise the caller could drop the
    // last reference while another thread logs.
    std::lock_guard lock(KeepMu());
    Kept().push_back(l);
  }
  Current().store(l.get(), std::memory_order_release);
}

ScopedCapture::ScopedCapture(logger::Level level) {
  logger_ = std::make_shared<logger::Logger>(std::string(kPluginLoggerName), out_, nullptr, level);
  logger_->SetObserver([this](const logger::Entry& e) {
    std::lock_guard lock(mu_);
    entries_.push_back(e);
  });
  // Nested captures must end in reverse order, as each restores what it found here.
  previous_ = Current().load();
  previous_plain_ = logger::GetPlainWriter();
  logger::SetPlainWriter(plain_);
  Current().store(logger_.get());
}

ScopedCapture::~ScopedCapture() {
  Current().store(previous_);
  logger::SetPlainWriter(previous_plain_);
  // Threads started during the test may still log briefly; keep the logger alive.
  logger_->SetObserver(nullptr);
  std::lock_guard lock(KeepMu());
  Kept().push_back(logger_);
}

std::vector<logger::Entry> ScopedCapture::entries() const {
  // Returns a copy, because the observer may append from other threads.
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<logger::Entry> ScopedCapture::With(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::vector<logger::Entry> out;
  for (const auto& e : entries_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

void ScopedCapture::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  out_->clear();
  plain_->clear();
}

}  // namespace vezevodu::pluginlogger
