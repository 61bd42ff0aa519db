#include "agent/common/pluginserve/cookie.h"

#include <unistd.h>

#include <cstdlib>

#include "agent/common/base/fd.h"

namespace vezevodu::pluginserve {

bool CookieMatches(const HandshakeConfig& config) {
  const char* value = std::getenv(config.cookie_key.c_str());
  return value != nullptr && config.cookie_value == value;
}

void CheckCookieOrExit(const HandshakeConfig& config) {
  if (CookieMatches(config)) return;
  base::WriteFully(STDERR_FILENO, kNotAPluginNotice);
  std::exit(1);
}

}  // namespace vezevodu::pluginserve
