// The handshake that the serving layer announces on standard output: protocol version
// negotiation and the one handshake line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace vezevodu::pluginserve {

// Version of the handshake line's own format (its first field).
inline constexpr int kCoreProtocolVersion = 1;
inline constexpr std::string_view kProtocolGRPC = "grpc";
inline constexpr std::string_view kNetworkUnix = "unix";

// Environment variables of the serving layer besides the cookie.
inline constexpr std::string_view kProtocolVersionsEnv = "PLUGIN_PROTOCOL_VERSIONS";
inline constexpr std::string_view kClientCertEnv = "PLUGIN_CLIENT_CERT";

struct Negotiation {
  int version = 0;      // the application protocol version the plugin answers with
  std::string notices;  // text for standard error, empty when every item was valid
};

// Negotiates the application protocol version from the host's list (the value of
// PLUGIN_PROTOCOL_VERSIONS; nullopt or empty when unset). The plugin offers only
// `offered`, and answers with it whatever the list says; each item that is not a decimal
// integer adds the notice "server sent invalid plugin version %q" (no line end).
Negotiation NegotiateVersion(int offered, std::optional<std::string_view> host_versions);

// The handshake line "%d|%d|%s|%s|%s|%s\n"; the sixth field is the certificate's DER in
// unpadded standard base64, empty without one.
std::string FormatHandshakeLine(int core_version, int app_version, std::string_view network,
                                std::string_view address, std::string_view protocol,
                                std::string_view cert_der);

// The fields of a handshake line as a host reads them.
struct HandshakeLine {
  int core_version = 0;
  int app_version = 0;
  std::string network;
  std::string address;
  std::string protocol;
  std::string cert_der;  // decoded; empty without mutual TLS
};

// Reads a handshake line (with or without its line feed); the certificate may also be
// padded. Errors name what is wrong, e.g. "handshake line has 5 fields, want 6",
// "invalid core protocol version \"x\"" or "server certificate: illegal base64 data at
// input byte 1".
base::Result<HandshakeLine> ParseHandshakeLine(std::string_view line);

}  // namespace vezevodu::pluginserve
