#include "plugins/bastions/internal/plugin/startup.h"

#include <cstdlib>

#include "agent/common/ensurefips/compliance.h"
#include "agent/common/ensurefips/tls_policy.h"
#include "agent/common/logger/logger.h"
#include "agent/common/logger/setup.h"
#include "core/base/path.h"
#include "core/base/process.h"
#include "plugins/bastions/internal/configuration/flags.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "plugins/bastions/internal/plugin/serve.h"
#include "sdk/common/sdk_logger.h"

namespace vezevodu::plugin {

pluginserve::HandshakeConfig BastionsHandshakeConfig() {
  return pluginserve::HandshakeConfig{kPluginProtocolVersion, std::string(kPluginCookieKey),
                                      std::string(kPluginCookieValue)};
}

std::string LogFilePath(const configuration::AgentConfig& config) {
  return base::JoinPath({config.GetLogFileDirectory(), kLogFileName});
}

void RunStartupSequence(int argc, const char* const* argv) {
  // Before the first file is created: whatever umask the parent left, nothing the plugin
  // creates (log file, key files, their backups, the collection) is group- or
  // world-writable.
  base::RaiseUmaskToFloor();
  // Before anything else: every TLS context made from here on gets the FIPS policy, and on
  // a host in FIPS mode all cryptography comes from the FIPS provider; without it, never
  // serve.
  if (base::Error err = ensurefips::InstallProcessTLSPolicy()) {
    base::AbnormalEnd("installing the process TLS policy: " + err.Text());
  }
  // The client core's diagnostic logger is set up once, at process start, before any client
  // exists: a log file it cannot open ends the process here, at launch, not while serving.
  common::InitSDKLogger();
  logger::Printf("{}", kPluginStartingLine);                                   // step 1
  configuration::ParseFlags(argc, argv);                                       // step 2
  const configuration::AgentConfig& config = configuration::GetAgentConfig();  // step 3
  const std::string log_path = LogFilePath(config);                            // step 4
  logger::SetupLogger(log_path, ensurefips::Compliant);                        // step 5
  if (auto plugin_logger = logger::GetPluginLogger(std::string(pluginlogger::kPluginLoggerName))) {
    pluginlogger::Set(std::move(plugin_logger));  // step 6
  }
  // Step 7; a failure leaves the inherited temporary directory in use.
  (void)::setenv(std::string(kTmpDirVariable).c_str(), std::string(kPluginTmpDir).c_str(), 1);
}

void InitializeBastionsPlugin(int argc, const char* const* argv) {
  RunStartupSequence(argc, argv);
  ServeBastionsPlugin(BastionsHandshakeConfig());  // steps 8 to 10; step 11 is the return
}

}  // namespace vezevodu::plugin
