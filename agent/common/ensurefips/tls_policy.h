// The process-wide TLS policy: every TLS context the process creates (ours, libcurl's and
// gRPC's) allows only TLS 1.2 or later with approved AEAD/ECDHE cipher suites.
#pragma once

#include <string>

#include "agent/common/base/error.h"

namespace vezevodu::ensurefips {

// The OpenSSL configuration text whose "system_default" section every SSL_CTX picks up.
extern const char* const kTLSPolicyConfig;

// Installs the policy: initialises OpenSSL without its system configuration, loads the
// policy above in-process, and loads the FIPS provider with fips=yes when the host has
// one. Must run before anything creates a TLS object; later calls do nothing.
base::Error InstallProcessTLSPolicy();

// Which crypto module and policy are in use, in words, for the log.
std::string DescribeCryptoModule();

// True when OpenSSL's FIPS provider was found and made the default.
bool FIPSProviderActive();

}  // namespace vezevodu::ensurefips
