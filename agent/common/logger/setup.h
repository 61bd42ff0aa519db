// Sets up the process's logging at start-up: the plain logger's detailed line form, the
// rotating log file that both loggers write to, and the check that start-up runs right after
// it (the FIPS self-check, passed in by start-up).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/common/logger/logger.h"
#include "agent/common/logger/rotating_writer.h"

namespace vezevodu::logger {

// Replaces $NAME and ${NAME} with the value of the environment variable NAME, or with
// nothing when it is unset. NAME is letters, digits and underscores; in braces, anything
// up to the closing brace. A "$" not followed by a name, or "${" without its closing
// brace, stays as written.
std::string ExpandEnv(std::string_view text);

struct SetupOptions {
  // Settings of the log file writer other than its path (tests shrink the size limit and
  // pass a fake clock).
  RotatingFileOptions file;
  // Runs after the log file is in place, writing through the plain logger into it: start-up
  // passes the FIPS self-check, which ends the process when it fails. Nothing when empty.
  std::function<void()> compliance_check;
};

// Switches the plain logger to its detailed line form; then, unless `path` is empty:
// expands environment references in it, writes "logFilepath: %s, expanded: %s" to the
// plain logger's current destination, creates the rotating log file writer and the lock
// shared by the plugin's loggers, points the plain logger at the file, writes the same
// line again (the file's first line) and runs `compliance_check`.
void SetupLogger(const std::string& path, std::function<void()> compliance_check);
void SetupLoggerWith(const std::string& path, SetupOptions options);

// A new structured logger with that name at info level, writing to the log file under the
// shared lock; null when SetupLogger has not created the log file writer.
std::shared_ptr<Logger> GetPluginLogger(std::string name);

// The log file writer SetupLogger created, or null.
std::shared_ptr<RotatingFileWriter> GetLogFileWriter();

// Tests only: forgets the log file writer and puts the plain logger back on standard error
// in its initial form.
void ResetLoggingForTesting();

}  // namespace vezevodu::logger
