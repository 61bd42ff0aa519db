/*
 * Builds the environment a plugin is started with and reads the first line it prints. The vector
 * from PluginEnvironment is what Spawn takes; ReadHandshakeLine then works on the pipe that Spawn
 * left open.
 */
#include "tools/host/plugin_process.h"

#include <poll.h>

#include <map>

#include "agent/common/pluginserve/handshake.h"

extern char** environ;

namespace vezevodu::host {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kCookieEnv = "TOVRIK_CLOUD_AGENT_PLUGIN_COOKIE";

}  // namespace

std::vector<std::string> PluginEnvironment(const Options& o, const std::string& client_cert) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string_view::npos) vars[std::string(kv.substr(0, eq))] = kv.substr(eq + 1);
  }
  if (o.cookie) vars[std::string(kCookieEnv)] = *o.cookie;
  if (o.no_cookie) vars.erase(std::string(kCookieEnv));
  vars[std::string(pluginserve::kProtocolVersionsEnv)] = o.versions;
  // A certificate variable inherited from our own environment must not reach a plugin started
  // without mutual TLS.
  vars.erase(std::string(pluginserve::kClientCertEnv));
  if (!client_cert.empty()) vars[std::string(pluginserve::kClientCertEnv)] = client_cert;
  // Applied after the built-in variables, so --env can override them, and --unset below wins over
  // both. Only the first '=' splits: A=b=c sets A to "b=c".
  for (const std::string& kv : o.env) {
    const size_t eq = kv.find('=');
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const std::string& name : o.unset) vars.erase(name);
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

std::optional<std::string> ReadHandshakeLine(int fd, std::chrono::milliseconds limit, bool* eof) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // A poll that timed out comes back here. `eof` is left untouched, which lets the caller tell a
    // timeout from a closed pipe.
    if (left <= 0ms) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);  // byte by byte: nothing after the line is taken
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *eof = true;
      return std::nullopt;
    }
    line += c;
    if (c == '\n') return line;
  }
}

}  // namespace vezevodu::host
