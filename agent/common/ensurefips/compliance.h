// The start-up FIPS self-check: counts the crypto library's entry points in the
// executable's symbol table (informational) and probes the TLS layer with cipher suites
// that the process's FIPS policy must refuse (decisive).
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "agent/common/ensurefips/probe_identity.h"
#include "core/base/error.h"

namespace vezevodu::ensurefips {

// The executable links OpenSSL 3 dynamically. Each OpenSSL function it calls appears in
// its static symbol table as an undefined reference bound to OpenSSL's symbol version,
// e.g. "SSL_CTX_new@OPENSSL_3.0.0"; no other library uses that version tag, so the
// marker counts exactly the OpenSSL entry points the executable uses.
inline constexpr std::string_view kCryptoSymbolMarker = "@OPENSSL_3";
// The crypto module as the symbol lines name it.
inline constexpr std::string_view kCryptoModuleName = "OpenSSL";

// TLS_RSA_WITH_3DES_EDE_CBC_SHA: a cipher suite FIPS mode must refuse.
inline constexpr uint16_t kProbeCipherSuite = 0x000A;
// TLS_RSA_WITH_AES_128_CBC_SHA: RSA key transport, which FIPS no longer approves, and a
// suite OpenSSL's default settings do offer. This OpenSSL build has no 3DES suites at
// all, so refusing 0x000A alone would prove nothing about the policy; refusing this one
// shows that the process policy is in force.
inline constexpr uint16_t kPolicyProbeCipherSuite = 0x002F;
inline constexpr uint16_t kProbeCipherSuites[] = {kProbeCipherSuite, kPolicyProbeCipherSuite};

using LineWriter = std::function<void(const std::string&)>;

// Reads the static symbol table of the executable `path` (open as `fd`) and reports
// through `print` how many symbols contain the marker: "found %d OpenSSL symbols", or
// "too few OpenSSL symbols found. ...", or, when the table cannot be read (a stripped
// executable), "could not count OpenSSL symbols in %q: %s. Likely the binary has been
// stripped of symbols.". Returns an error only when the file is not valid ELF:
// "could not parse %q as ELF executable: %s".
base::Error CheckCompliance(const std::string& path, int fd, const LineWriter& print);

// A TLS record holding a ClientHello that offers exactly `cipher_suite`, TLS 1.2, the
// curve secp256r1, uncompressed points, and no signature algorithms.
std::string BuildProbeClientHello(uint16_t cipher_suite);

// The probe key's least size: what the FIPS provider and the policy's security level accept.
inline constexpr int kProbeKeyMinBits = 2048;

// The FIPS-mode probe: loads the certificate `certificate_pem` and its RSA key `key_pem`
// (the build's pair unless a test gives another; at least kProbeKeyMinBits), and for each
// suite hands the probe ClientHello to a TLS server built from `ctx` with that certificate.
// Passes (no error) when every hello is refused because no offered cipher suite is
// compatible. Otherwise the error's text is the line to log before the abnormal end:
// "cipher suite %s was allowed - we're not in FIPS mode!", "unable to verify fips mode,
// received other error: %s", or the reason the key or certificate could not be loaded.
base::Error ProbeFIPSMode(SSL_CTX* ctx, std::span<const uint16_t> suites = kProbeCipherSuites,
                          std::string_view certificate_pem = kProbeCertificatePEM,
                          std::string_view key_pem = kProbeKeyPEM);

// The success line's statement, after "FIPS compliance check successful: ".
std::string SuccessStatement();

// The self-check of start-up, writing through the plain logger: finds and opens the
// running executable (failures end the process with status 1), counts its crypto symbols,
// then probes a TLS server context under the process policy (InstallProcessTLSPolicy must
// have run). A failed probe writes its line, then ends the process abnormally (the text
// on standard error, status 2). Returns only when the check passed, after writing
// "FIPS compliance check successful: ...".
void Compliant();

}  // namespace vezevodu::ensurefips
