// The handshake of the stand-in plugin used by the serving layer's end-to-end tests.
#pragma once

#include "agent/common/pluginserve/cookie.h"

namespace vezevodu::testplugin {

inline constexpr char kCookieKey[] = "TOVRIK_CLOUD_AGENT_PLUGIN_COOKIE";
// A test value only; the real plugin has its own.
inline constexpr char kCookieValue[] = "5A1E0C3B-7D2F-4E8A-9B6C-0D1E2F3A4B5C";

inline pluginserve::HandshakeConfig TestHandshake() {
  return pluginserve::HandshakeConfig{1, kCookieKey, kCookieValue};
}

}  // namespace vezevodu::testplugin
