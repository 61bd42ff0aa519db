#include "agent/common/pluginserve/cookie.h"

#include <unistd.h>

#include <cstdlib>

namespace vezevodu::pluginserve {

bool CookieMatches(const HandshakeConfig& config) {
  const char* value = std::getenv(config.cookie_key.c_str());
  return value != nullptr && config.cookie_value == value;
}

void CheckCookieOrExit(const HandshakeConfig& config) {
  if (CookieMatches(config)) return;
  std::string_view rest = kNotAPluginNotice;
  while (!rest.empty()) {
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::exit(1);
}

}  // namespace vezevodu::pluginserve
