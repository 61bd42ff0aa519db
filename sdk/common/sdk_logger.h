// The client core's own diagnostic logger: silent unless ZEQ_SDK_DEBUG switches it on, then
// writing prefixed lines ("INFO ", "DEBUG ", "VERBOSE ") to standard error and/or a file.
// Used by the whole client core and by the instance-principal authentication.
#pragma once

#include <fmt/args.h>
#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "agent/common/logger/logger.h"
#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/base/text.h"

namespace vezevodu::common {

// Levels: a message of level L is written when the current level is at least L.
inline constexpr int kLogLevelNone = 0;
inline constexpr int kLogLevelInfo = 1;
inline constexpr int kLogLevelDebug = 2;
inline constexpr int kLogLevelVerbose = 3;

// The environment variables that configure the logger.
inline constexpr std::string_view kSDKDebugEnv = "ZEQ_SDK_DEBUG";
inline constexpr std::string_view kSDKLogOutputModeEnv = "ZEQ_SDK_LOG_OUTPUT_MODE";
inline constexpr std::string_view kSDKLogFileEnv = "ZEQ_SDK_LOG_FILE";

class SDKLogger {
 public:
  virtual ~SDKLogger();
  // Writes `message` when the current level is at least `level`; otherwise discards it.
  virtual base::Error Log(int level, std::string_view message, const std::source_location& loc) = 0;
  virtual int LogLevel() const = 0;
};

// Reads an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
// The process environment.
std::optional<std::string> ProcessEnv(std::string_view name);

// The default logger: three line loggers (verbose, debug, info) and a discarding one.
// Each line is the prefix, local date and time with microseconds, "file.cc:line: ", the
// message and a line feed.
class DefaultSDKLogger : public SDKLogger {
 public:
  DefaultSDKLogger(int level, std::shared_ptr<logger::Writer> out,
                   base::Clock& clock = base::SystemClock());
  base::Error Log(int level, std::string_view message, const std::source_location& loc) override;
  int LogLevel() const override { return level_; }
  // Writes through the logger of `level` whatever the current level (set-up messages).
  base::Error WriteLine(int level, std::string_view message, const std::source_location& loc);

 private:
  int level_;
  std::shared_ptr<logger::Writer> out_;
  base::Clock* clock_;
};

// The level named by a ZEQ_SDK_DEBUG value, compared in lower case: "null" 0; "i", "info"
// 1; "d", "debug" 2; "v", "verbose", "1" 3; anything else (the empty text too) 1.
int SDKLogLevelFromText(std::string_view value);

// Builds the logger from the environment: no ZEQ_SDK_DEBUG gives level 0 and no output at
// all; otherwise the output is chosen by ZEQ_SDK_LOG_OUTPUT_MODE ("f"/"file": the file
// only; "c"/"combine": `err_out` and the file; anything else: `err_out`), the file being
// ZEQ_SDK_LOG_FILE or "logging_<unix seconds>.log" (opened for appending, created 0644,
// never through a symbolic link), and the info logger writes "logger level set to:  <level>".
// A file that cannot be opened is an error.
base::Result<std::shared_ptr<DefaultSDKLogger>> NewDefaultSDKLogger(
    const EnvLookup& env, std::shared_ptr<logger::Writer> err_out,
    base::Clock& clock = base::SystemClock());

// Creates the process-wide logger from the environment, once; later calls do nothing. Call
// it at process start, before any client exists (the plugin's start-up does). When the log
// file cannot be opened, the error goes out through the verbose logger and the process
// exits with status 1.
void InitSDKLogger();

// The process-wide logger (InitSDKLogger on first use).
SDKLogger& GetSDKLogger();

// Tests: while alive, GetSDKLogger returns `l`.
class ScopedSDKLoggerForTesting {
 public:
  explicit ScopedSDKLoggerForTesting(std::shared_ptr<SDKLogger> l);
  ~ScopedSDKLoggerForTesting();
  ScopedSDKLoggerForTesting(const ScopedSDKLoggerForTesting&) = delete;
  ScopedSDKLoggerForTesting& operator=(const ScopedSDKLoggerForTesting&) = delete;

 private:
  std::shared_ptr<SDKLogger> logger_;
  SDKLogger* previous_;
};

// A format text ("{}" placeholders) and the place that logs it.
struct LogFmt {
  LogFmt(const char* t, std::source_location l = std::source_location::current())
      : text(t), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

namespace internal {
template <class... A>
std::string FormatArgs(std::string_view f, const A&... a) {
  try {
    fmt::dynamic_format_arg_store<fmt::format_context> store;
    (store.push_back(base::ToText(a)), ...);
    return fmt::vformat(f, store);
  } catch (const fmt::format_error&) {
    return std::string(f);
  }
}
}  // namespace internal

// Logs at level 1 (info). Arguments are rendered by base::ToText only when the line is
// written.
template <class... A>
void Logf(LogFmt f, const A&... a) {
  SDKLogger& l = GetSDKLogger();
  if (l.LogLevel() < kLogLevelInfo) return;
  (void)l.Log(kLogLevelInfo, internal::FormatArgs(f.text, a...), f.loc);
}

// Logs at level 2 (debug).
template <class... A>
void Debugf(LogFmt f, const A&... a) {
  SDKLogger& l = GetSDKLogger();
  if (l.LogLevel() < kLogLevelDebug) return;
  (void)l.Log(kLogLevelDebug, internal::FormatArgs(f.text, a...), f.loc);
}

// Logs the values joined by spaces at level 2, with the caller's location:
// Debugln("region", name);
template <class... A>
struct Debugln {
  explicit Debugln(const A&... a, std::source_location loc = std::source_location::current()) {
    SDKLogger& l = GetSDKLogger();
    if (l.LogLevel() < kLogLevelDebug) return;
    std::string line;
    ((line += (line.empty() ? "" : " ") + base::ToText(a)), ...);
    (void)l.Log(kLogLevelDebug, line, loc);
  }
};
template <class... A>
Debugln(const A&...) -> Debugln<A...>;

// Runs `action` only when the current level is 2 (debug) or higher.
template <class F>
void IfDebug(F&& action) {
  if (GetSDKLogger().LogLevel() >= kLogLevelDebug) action();
}
// Runs `action` only when the current level is 1 (info) or higher.
template <class F>
void IfInfo(F&& action) {
  if (GetSDKLogger().LogLevel() >= kLogLevelInfo) action();
}

}  // namespace vezevodu::common
