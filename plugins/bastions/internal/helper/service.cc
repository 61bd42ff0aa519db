#include "plugins/bastions/internal/helper/service.h"

#include <atomic>
#include <cctype>
#include <optional>
#include <string_view>

#include "agent/common/osinfo/osinfo.h"
#include "core/base/text.h"
#include "plugins/bastions/internal/helper/command.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"

namespace vezevodu::helper {

namespace {

constexpr std::string_view kSystemctl = "systemctl";
constexpr std::string_view kIsActive = "is-active";
constexpr std::string_view kActive = "active";
constexpr std::string_view kInactive = "inactive";
constexpr std::string_view kSSHDProgram = "/usr/sbin/sshd";
constexpr std::string_view kProcessListArg = "-eF";
const std::string kProcessListProgram = "/bin/ps";

constexpr std::string_view kMsgPathError = "path Error: %s";
constexpr std::string_view kMsgUnsupportedOS =
    "Operating System doesn't match compatible linux flavors. Current OS";

enum class Method { kSystemd, kProcessList };

// The method by lower-cased OS name and version; the first matching row wins, and a row
// without a version matches any version. "centos" is the name OS identification gives
// when only /etc/centos-release exists, which is the case on CentOS 6: without its rows
// the very release the process list is meant for would count as unsupported.
struct Rule {
  std::string_view os_name;
  std::optional<std::string_view> version;
  Method method;
};
constexpr Rule kRules[] = {
    {"ubuntu", std::nullopt, Method::kSystemd},
    {"debian gnu/linux", std::nullopt, Method::kSystemd},
    {"centos linux", "6.10", Method::kProcessList},
    {"centos linux", std::nullopt, Method::kSystemd},
    {"centos", "6.10", Method::kProcessList},
    {"centos", std::nullopt, Method::kSystemd},
    {"tovrik linux server", "6.10", Method::kProcessList},
    {"tovrik linux server", std::nullopt, Method::kSystemd},
};

std::atomic<const std::string*> g_ps{&kProcessListProgram};

}  // namespace

ScopedProcessListProgramForTesting::ScopedProcessListProgramForTesting(std::string program)
    : program_(std::move(program)), previous_(g_ps.load()) {
  g_ps.store(&program_);
}

ScopedProcessListProgramForTesting::~ScopedProcessListProgramForTesting() { g_ps.store(previous_); }

bool isActiveSystemdService(const std::string& systemctl_path, const std::string& service_name) {
  const Command cmd{systemctl_path, {std::string(kIsActive), service_name}};
  const CommandOutput out = RunCommand(cmd);
  if (out.error) return false;
  return out.out.find(kActive) != std::string::npos && out.out.find(kInactive) == std::string::npos;
}

bool isActiveUpstartService() {
  const Command cmd{*g_ps.load(), {std::string(kProcessListArg)}};
  const CommandOutput out = RunCommand(cmd);
  if (out.error) return false;
  return out.out.find(kSSHDProgram) != std::string::npos;
}

bool IsActiveService(const std::string& service_name) {
  const auto [os_name, os_version] = osinfo::GetOsNameVersion();
  std::string systemctl;
  base::Result<std::string> found = LookPath(kSystemctl);
  if (found.ok()) {
    systemctl = *found;
  } else {
    // The message keeps its placeholder; the error stands as a key without a value.
    pluginlogger::Get().Error(kMsgPathError, found.error(), logger::kNoValue);
  }
  const std::string lower = base::ToLowerASCII(os_name);
  for (const Rule& rule : kRules) {
    if (rule.os_name != lower) continue;
    if (rule.version && *rule.version != os_version) continue;
    return rule.method == Method::kSystemd ? isActiveSystemdService(systemctl, service_name)
                                           : isActiveUpstartService();
  }
  pluginlogger::Get().Error(kMsgUnsupportedOS, "osName", os_name, "osVersion", os_version);
  return false;
}

}  // namespace vezevodu::helper
