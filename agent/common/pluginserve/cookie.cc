/*
 * Checks the handshake cookie; an unset variable fails even if the expected value is empty.
 */
#include "agent/common/pluginserve/cookie.h"

#include <cstdlib>

namespace vezevodu::pluginserve {

bool CookieMatches(const HandshakeConfig& config) {
  const char* value = std::getenv(config.cookie_key.c_str());
  return value != nullptr && config.cookie_value == value;
}

}  // namespace vezevodu::pluginserve
