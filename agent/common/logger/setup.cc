/*
 * Expands the log path, builds one rotating writer for it and gives that writer to the plain
 * logger and, through a mutex-guarded process-wide state, to the structured loggers made later.
 * GetPluginLogger yields null until SetupLoggerWith has run with a non-empty path.
 */
#include "agent/common/logger/setup.h"

#include <cstdlib>
#include <mutex>

namespace vezevodu::logger {

namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<RotatingFileWriter> writer;
  std::shared_ptr<std::mutex> shared_lock;
};

State& GetState() {
  static State* state = new State();  // lives for the whole process
  return *state;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string Lookup(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? v : "";
}

}  // namespace

// Scans left to right and does not rescan an inserted value, so a "$" inside a value stays
// literal. With A=x, "${A}/$A-$" becomes "x/x-$": the "-" ends the second name and the last "$"
// has nothing after it.
std::string ExpandEnv(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    if (text[i + 1] == '{') {
      const size_t close = text.find('}', i + 2);
      // For "${}" or a missing brace just the "$" is copied; the scan resumes at the "{", which
      // then passes as ordinary text.
      if (close == std::string_view::npos || close == i + 2) {
        out += text[i++];
        continue;
      }
      out += Lookup(std::string(text.substr(i + 2, close - i - 2)));
      i = close + 1;
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && IsNameChar(text[j])) ++j;
    if (j == i + 1) {
      out += text[i++];
      continue;
    }
    out += Lookup(std::string(text.substr(i + 1, j - i - 1)));
    i = j;
  }
  return out;
}

void SetupLogger(const std::string& path, std::function<void()> compliance_check) {
  SetupLoggerWith(path, SetupOptions{.compliance_check = std::move(compliance_check)});
}

void SetupLoggerWith(const std::string& path, SetupOptions options) {
  SetPlainDetailed(true);
  if (path.empty()) return;
  const std::string expanded = ExpandEnv(path);
  Printf("logFilepath: {}, expanded: {}", path, expanded);
  options.file.path = expanded;
  auto writer = std::make_shared<RotatingFileWriter>(options.file);
  {
    State& st = GetState();
    std::lock_guard lock(st.mu);
    // Lock and writer are replaced under one hold of the state's mutex, so GetPluginLogger cannot
    // pair a new writer with an older lock.
    st.shared_lock = std::make_shared<std::mutex>();
    st.writer = writer;
  }
  SetPlainWriter(writer);
  Printf("logFilepath: {}, expanded: {}", path, expanded);
  if (options.compliance_check) options.compliance_check();
}

std::shared_ptr<Logger> GetPluginLogger(std::string name) {
  State& st = GetState();
  std::lock_guard lock(st.mu);
  if (!st.writer) return nullptr;
  return std::make_shared<Logger>(std::move(name), st.writer, st.shared_lock, Level::kInfo);
}

std::shared_ptr<RotatingFileWriter> GetLogFileWriter() {
  State& st = GetState();
  std::lock_guard lock(st.mu);
  return st.writer;
}

void ResetLoggingForTesting() {
  {
    State& st = GetState();
    std::lock_guard lock(st.mu);
    st.writer.reset();
    st.shared_lock.reset();
  }
  SetPlainWriter(StderrWriter());
  SetPlainDetailed(false);
}

}  // namespace vezevodu::logger
