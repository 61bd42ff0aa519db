// The handshake cookie check that guards serving: a plugin binary started by hand, or by
// a host that does not know the cookie, stops with a notice (see Serve).
#pragma once

#include <string>
#include <string_view>

namespace vezevodu::pluginserve {

// What the host and the plugin agree on before they talk.
struct HandshakeConfig {
  int protocol_version = 1;
  std::string cookie_key;    // name of the environment variable
  std::string cookie_value;  // the value it must hold
};

// The three lines written to standard error when the cookie is missing or wrong.
inline constexpr std::string_view kNotAPluginNotice =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// True when the environment variable named by `config.cookie_key` holds exactly the value.
bool CookieMatches(const HandshakeConfig& config);

}  // namespace vezevodu::pluginserve
