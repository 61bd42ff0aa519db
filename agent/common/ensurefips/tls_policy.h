// The process-wide TLS policy and crypto module: every TLS context the process creates
// (ours, libcurl's and gRPC's) allows only TLS 1.2 or later with approved AEAD/ECDHE cipher
// suites, and on a host in FIPS mode all cryptography comes from OpenSSL's FIPS provider.
#pragma once

#include <string>

#include "agent/common/ensurefips/host_fips.h"
#include "core/base/error.h"

namespace vezevodu::ensurefips {

// The OpenSSL configuration text whose "system_default" section every SSL_CTX picks up.
extern const char* const kTLSPolicyConfig;

// The configuration the process loads for the host `s`: the TLS policy, and in FIPS mode
// also the `base` provider, activated, and the `fips` provider with the commands of the
// host's section for it (its module configuration), which InstallProcessTLSPolicy then
// activates.
std::string ProcessConfigText(const HostFIPSSettings& s);

// Installs the policy and the crypto module: initialises OpenSSL without its system
// configuration, reads the host's FIPS settings and loads ProcessConfigText in-process. In
// FIPS mode the `fips` and `base` providers must then be active and `fips=yes` becomes the
// default property query; an error says why they are not (a missing module, a failed
// self-test, a wrong module MAC), and the process must not go on. Elsewhere OpenSSL's default
// provider serves. Must run before anything creates a TLS object; later calls return the
// first call's result.
base::Error InstallProcessTLSPolicy();

// Which crypto module and policy are in use, in words, for the log: the library, the
// provider that serves its algorithms (its own name and version) and the TLS policy.
std::string DescribeCryptoModule();

// True when OpenSSL's FIPS provider is active and made the default (fips=yes).
bool FIPSProviderActive();

}  // namespace vezevodu::ensurefips
