// Start-up of the plugin process: everything that happens, in a fixed order, between
// process start and serving the host agent.
#pragma once

#include <string>
#include <string_view>

#include "agent/common/pluginserve/cookie.h"
#include "plugins/bastions/internal/configuration/config.h"

namespace vezevodu::plugin {

inline constexpr std::string_view kPluginStartingLine = "Vezevodu plugin starting";
inline constexpr std::string_view kLogFileName = "bastions.log";
// The process's temporary directory once start-up has run (the serving layer's socket
// goes there, and child processes inherit it).
inline constexpr std::string_view kTmpDirVariable = "TMPDIR";
inline constexpr std::string_view kPluginTmpDir = "/var/lib/tovrik-cloud-agent/tmp";

// The handshake the host agent and this plugin agree on. The host must put the cookie
// value into the plugin's environment under the cookie key; without it the plugin refuses
// to serve.
inline constexpr int kPluginProtocolVersion = 1;
inline constexpr std::string_view kPluginCookieKey = "TOVRIK_CLOUD_AGENT_PLUGIN_COOKIE";
inline constexpr std::string_view kPluginCookieValue = "7C3A1F5E-9B2D-4E8A-B6C1-0D4F8E2A9B37";

// The handshake configuration handed to the serving layer.
pluginserve::HandshakeConfig BastionsHandshakeConfig();

// The log file: "bastions.log" in the configured log directory (or the default one),
// joined and cleaned as a slash-separated path.
std::string LogFilePath(const configuration::AgentConfig& config);

// Start-up up to serving, on the main thread before any other thread exists. First the
// process umask gets at least 022 added (base::RaiseUmaskToFloor), then the process TLS
// policy is installed, before anything can create a TLS object, and the client core's
// diagnostic logger is set up from the environment (a log file it cannot open ends the
// process with status 1); then:
//   1. "Vezevodu plugin starting" through the plain logger (still on standard error);
//   2. the switches are parsed;
//   3. the configuration is loaded;
//   4. the log file path is chosen: "bastions.log" in the configured log directory;
//   5. logging is set up, which runs the FIPS self-check;
//   6. the plugin logger "Vezevodu" is published;
//   7. TMPDIR is set.
// Each failure ends the process as its module says. Serving (8: scheduler, 9: the plugin
// object, 10: serving, 11: return) follows in InitializeBastionsPlugin.
void RunStartupSequence(int argc, const char* const* argv);

// The process entry's one call: start-up, then serving. Returns only when serving could not
// begin (no socket, a plugin that cannot be registered); after the host's Shutdown the
// serving layer ends the process with status 0 itself.
void InitializeBastionsPlugin(int argc, const char* const* argv);

}  // namespace vezevodu::plugin
