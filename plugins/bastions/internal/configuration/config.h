// The plugin's configuration record: its YAML keys, the search for the configuration
// file, the once-only process-wide record and the accessors that give its defaults.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"

namespace vezevodu::configuration {

// Log directory used when the configuration names none.
inline constexpr std::string_view kDefaultLogDir = "/var/log/tovrik-cloud-agent/plugins/bastions";
// Configuration file tried after the "agent-config" switch.
inline constexpr std::string_view kSystemConfigPath =
    "/etc/tovrik-cloud-agent/plugins/bastions/config.yml";
// Name of the configuration file beside the executable.
inline constexpr std::string_view kExecutableDirConfigName = "config.yml";
// Configuration file below the working directory.
inline constexpr std::string_view kWorkingDirConfigPath = "internal/configuration/config.yml";

inline constexpr base::Duration kDefaultJobInterval = std::chrono::seconds(60);
inline constexpr base::Duration kDefaultStopSleep = std::chrono::seconds(15);
// OS name (lower case) on which "jobIntervalDebian" applies.
inline constexpr std::string_view kDebianOsName = "debian gnu/linux";

// The "circuitbreakers" section; what 0 means is the circuit breaker's business.
struct CircuitbreakerConfig {
  uint32_t MaxRequestsInHalfOpen = 0;               // "maxRequestsInHalfOpen"
  uint32_t CountResetInterval = 0;                  // "countResetIntervalHours"
  uint32_t TimeoutUntilHalfOpen = 0;                // "timeoutUntilHalfOpenMins"
  uint32_t StateConsecutiveFailuresBeforeTrip = 0;  // "stateConsecutiveFailuresBeforeTrip"
};

// A duration of the configuration file: the text as configured, read once, when it is set.
// Assigning a text (`config.JobInterval = "90s"`) sets both.
class DurationSetting {
 public:
  DurationSetting() = default;
  DurationSetting(std::string text);  // NOLINT(google-explicit-constructor): set from text
  DurationSetting(const char* text) : DurationSetting(std::string(text)) {}  // NOLINT

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  // The value, or `fallback` when the text is empty or not a valid duration.
  base::Duration Or(base::Duration fallback) const { return value_.value_or(fallback); }

  friend bool operator==(const DurationSetting& a, std::string_view b) { return a.text_ == b; }
  friend std::ostream& operator<<(std::ostream& out, const DurationSetting& d) {
    return out << d.text_;
  }

 private:
  std::string text_;
  std::optional<base::Duration> value_;
};

// The configuration record. Absent keys leave their zero value.
struct AgentConfig {
  std::string LogDir;                     // "logDir"
  DurationSetting JobInterval;            // "jobInterval"
  DurationSetting StopSleep;              // "stopSleep"
  DurationSetting JobIntervalDebian;      // "jobIntervalDebian"
  int64_t ControlPlaneCadence = 0;        // "controlPlaneCadence"
  std::string MapFilePath;                // "mapFilePath"
  CircuitbreakerConfig Circuitbreakers;   // "circuitbreakers"
  int64_t SessionCollectionTTLCount = 0;  // "sessionCollectionFileUpdateCount"

  // The workflow period: on a host whose OS name lower-cases to "debian gnu/linux" and
  // with "jobIntervalDebian" set, that value (60s when invalid); else "jobInterval" if set
  // (60s when invalid); else 60s. May be zero or negative.
  base::Duration GetJobInterval() const;
  // GetJobInterval for a given OS name (the OS lookup left out).
  base::Duration GetJobIntervalForOs(std::string_view os_name) const;
  // "stopSleep"; 15s when empty or invalid.
  base::Duration GetStopSleep() const;
  // "controlPlaneCadence" as loaded.
  int64_t GetControlPlaneCadence() const;
  // "logDir", or the default log directory when empty.
  std::string GetLogFileDirectory() const;
};

// Decodes a YAML document into the record (used by configutil::loadConfig). Unknown keys
// are ignored; a repeated key's later value wins; a value that does not fit its field is
// an error, and the fields decoded before it keep their new values.
base::Error DecodeYAML(const YAML::Node& doc, AgentConfig& record);

// The configuration files to try, in order: `agent_config_flag` when not empty, the system
// file, "config.yml" beside the executable, and "internal/configuration/config.yml" below
// the working directory.
std::vector<std::string> ConfigCandidates(std::string_view agent_config_flag,
                                          std::string_view executable_path,
                                          std::string_view working_dir);

// Loads the candidates in order into `record`, stopping at the first that loads. When none
// does, returns the last candidate's error (values set by failed attempts stay).
base::Error LoadFirstCandidate(const std::vector<std::string>& candidates, AgentConfig& record);

// The process-wide record. The first call finds and loads the configuration file (using
// the "agent-config" switch, so ParseFlags comes first); every later call returns the same
// record. Concurrent first calls wait for the one loading. When no candidate loads it
// writes "failed to read any config file from provided config locations: [...]" through
// the plain logger and ends the process abnormally with the last error; when the working
// directory or the executable's path is unknown it logs the error and exits with status 1.
const AgentConfig& GetAgentConfig();

}  // namespace vezevodu::configuration
