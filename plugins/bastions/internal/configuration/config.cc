/*
 * Loads the agent's YAML configuration and serves it to the whole process. The first call of
 * GetAgentConfig builds a list of candidate paths, reads them in order until one loads, and keeps
 * that record for good; if none loads, the process ends. Decoding is driven by tables that tie a
 * YAML key to a member of the record. Durations are stored even when they do not parse, and the
 * getters put the defaults in their place when a value is asked for.
 */
#include "plugins/bastions/internal/configuration/config.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "agent/common/configutil/configutil.h"
#include "agent/common/logger/logger.h"
#include "agent/common/osinfo/osinfo.h"
#include "core/base/path.h"
#include "core/base/process.h"
#include "core/base/text.h"
#include "plugins/bastions/internal/configuration/flags.h"

namespace vezevodu::configuration {

namespace {

constexpr std::string_view kCircuitbreakersKey = "circuitbreakers";
constexpr std::string_view kSelfExe = "/proc/self/exe";

// Pairs a YAML key with a pointer to member, so a new setting of this kind needs just a row in the
// table below and no new decoding code.
struct TextField {
  std::string_view key;
  std::string AgentConfig::*field;
};
struct Int64Field {
  std::string_view key;
  int64_t AgentConfig::*field;
};
// Points into CircuitbreakerConfig, not AgentConfig, because these keys are nested under
// "circuitbreakers".
struct Uint32Field {
  std::string_view key;
  uint32_t CircuitbreakerConfig::*field;
};

struct DurationField {
  std::string_view key;
  DurationSetting AgentConfig::*field;
};

constexpr TextField kTextFields[] = {
    {"logDir", &AgentConfig::LogDir},
    {"mapFilePath", &AgentConfig::MapFilePath},
};
constexpr DurationField kDurationFields[] = {
    {"jobInterval", &AgentConfig::JobInterval},
    {"stopSleep", &AgentConfig::StopSleep},
    {"jobIntervalDebian", &AgentConfig::JobIntervalDebian},
};
// The key "sessionCollectionFileUpdateCount" fills a field of another name,
// SessionCollectionTTLCount, so searching for one will not find the other.
constexpr Int64Field kInt64Fields[] = {
    {"controlPlaneCadence", &AgentConfig::ControlPlaneCadence},
    {"sessionCollectionFileUpdateCount", &AgentConfig::SessionCollectionTTLCount},
};
// The unit stands only in the key: `countResetIntervalHours: 2` stores a plain 2, and code that
// reads the field has to treat it as hours.
constexpr Uint32Field kCircuitbreakerFields[] = {
    {"maxRequestsInHalfOpen", &CircuitbreakerConfig::MaxRequestsInHalfOpen},
    {"countResetIntervalHours", &CircuitbreakerConfig::CountResetInterval},
    {"timeoutUntilHalfOpenMins", &CircuitbreakerConfig::TimeoutUntilHalfOpen},
    {"stateConsecutiveFailuresBeforeTrip",
     &CircuitbreakerConfig::StateConsecutiveFailuresBeforeTrip},
};

// Fields whose keys are absent keep the value `out` came with, and an unknown key yields an empty
// error, so it does not fail the load.
base::Error DecodeCircuitbreakers(const YAML::Node& node, CircuitbreakerConfig& out) {
  return configutil::ForEachEntry(node, kCircuitbreakersKey,
                                  [&](const std::string& key, const YAML::Node& value) {
                                    for (const Uint32Field& f : kCircuitbreakerFields) {
                                      if (f.key == key)
                                        return configutil::DecodeUint32(value, key, out.*f.field);
                                    }
                                    return base::Error();
                                  });
}

// Changes ASCII letters only, whatever the locale: "Debian" becomes "debian", and bytes of other
// characters stay as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

[[noreturn]] void ExitWithError(const base::Error& err) {
  logger::Printf("{}", err);
  std::exit(1);
}

// Runs once, from GetAgentConfig. It does not return an error: a failure at any step here is
// logged and ends the process.
AgentConfig* LoadProcessConfig() {
  char cwd[PATH_MAX];
  // Needed for the last candidate, yet fetched first and fatal on failure even when a flag names
  // the file.
  if (::getcwd(cwd, sizeof cwd) == nullptr) ExitWithError(base::PosixError("getwd", errno));
  // /proc/self/exe already names the executable with every symbolic link resolved.
  char* exe = ::realpath(std::string(kSelfExe).c_str(), nullptr);
  if (exe == nullptr) {
    ExitWithError(base::PosixError("readlink " + std::string(kSelfExe), errno));
  }
  // The candidates are strings of their own, so the buffer that realpath allocated can be freed
  // right after this call.
  const std::vector<std::string> candidates = ConfigCandidates(GetFlags().agent_config, exe, cwd);
  std::free(exe);
  auto* record = new AgentConfig();  // process-wide, never freed
  if (base::Error err = LoadFirstCandidate(candidates, *record)) {
    // The error describes only the last path tried, so the complete list is printed as well.
    logger::Printf("failed to read any config file from provided config locations: {}\n",
                   candidates);
    base::AbnormalEnd(err.Text());
  }
  return record;
}

}  // namespace

base::Error DecodeYAML(const YAML::Node& doc, AgentConfig& record) {
  return configutil::ForEachEntry(doc, "", [&](const std::string& key, const YAML::Node& value) {
    for (const TextField& f : kTextFields) {
      if (f.key == key) return configutil::DecodeText(value, key, record.*f.field);
    }
    for (const DurationField& f : kDurationFields) {
      if (f.key != key) continue;
      // Decoded into a local first, so a value that is not text leaves the record's field
      // untouched. Text that is no valid duration is no error here; it shows up only as a default
      // in the getters.
      std::string text;
      base::Error err = configutil::DecodeText(value, key, text);
      if (!err) record.*f.field = std::move(text);
      return err;
    }
    for (const Int64Field& f : kInt64Fields) {
      if (f.key == key) return configutil::DecodeInt64(value, key, record.*f.field);
    }
    if (key == kCircuitbreakersKey) return DecodeCircuitbreakers(value, record.Circuitbreakers);
    return base::Error();  // unknown keys are ignored
  });
}

// The order is the precedence: the flag's path if given, the system path, the executable's
// directory, then the working directory. An empty flag adds no entry, which leaves three.
std::vector<std::string> ConfigCandidates(std::string_view agent_config_flag,
                                          std::string_view executable_path,
                                          std::string_view working_dir) {
  std::vector<std::string> out;
  if (!agent_config_flag.empty()) out.emplace_back(agent_config_flag);
  out.emplace_back(kSystemConfigPath);
  out.push_back(base::JoinPath({base::PathDir(executable_path), kExecutableDirConfigName}));
  out.push_back(base::JoinPath({working_dir, kWorkingDirConfigPath}));
  return out;
}

base::Error LoadFirstCandidate(const std::vector<std::string>& candidates, AgentConfig& record) {
  // Returned as it stands only for an empty list; otherwise each attempt overwrites it.
  base::Error last = base::Error::New("no configuration file candidates");
  for (const std::string& path : candidates) {
    // Whatever the error, the search moves on, so a file that exists but does not load is passed
    // over like a missing one.
    last = configutil::loadConfig(path, record);
    if (!last) return {};
  }
  return last;
}

const AgentConfig& GetAgentConfig() {
  static AgentConfig* const record = LoadProcessConfig();  // initialised once, thread-safe
  return *record;
}

// Parses text_ and not the parameter, which has been moved from by then. When parsing fails the
// text is kept and value_ is not assigned, so a setting can be non-empty and still have no usable
// duration.
DurationSetting::DurationSetting(std::string text) : text_(std::move(text)) {
  if (base::Result<base::Duration> d = base::ParseDuration(text_); d.ok()) value_ = *d;
}

base::Duration AgentConfig::GetJobInterval() const {
  return GetJobIntervalForOs(osinfo::GetOsNameVersion().first);
}

// With jobInterval "30s" and jobIntervalDebian "abc", "Debian" gets the default and any other
// system 30 seconds. If jobIntervalDebian is empty, Debian uses jobInterval too.
base::Duration AgentConfig::GetJobIntervalForOs(std::string_view os_name) const {
  // On Debian an invalid "jobIntervalDebian" gives the default, not "jobInterval".
  if (Lower(os_name) == kDebianOsName && !JobIntervalDebian.empty()) {
    return JobIntervalDebian.Or(kDefaultJobInterval);
  }
  return JobInterval.Or(kDefaultJobInterval);
}

base::Duration AgentConfig::GetStopSleep() const { return StopSleep.Or(kDefaultStopSleep); }

// Handed out as stored: unlike the durations, no default is put in here.
int64_t AgentConfig::GetControlPlaneCadence() const { return ControlPlaneCadence; }

std::string AgentConfig::GetLogFileDirectory() const {
  return LogDir.empty() ? std::string(kDefaultLogDir) : LogDir;
}

}  // namespace vezevodu::configuration
