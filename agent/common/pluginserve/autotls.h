// Certificates for the automatic mutual TLS between host and plugin: a fresh self-signed
// ECDSA P-521 certificate per process, and the host's certificates as a trust pool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/result.h"

namespace vezevodu::pluginserve {

// The loopback host name: the certificate's common name and only DNS name, and the name
// a host checks when it dials the plugin.
inline constexpr std::string_view kCertificateHost = "localhost";
// The certificate subject's organization.
inline constexpr std::string_view kCertificateOrganization = "Vezevodu";
// Validity: from 30 seconds before `now` until 262,980 hours after it.
inline constexpr std::chrono::seconds kCertificateBackdate{30};
inline constexpr std::chrono::hours kCertificateLifetime{262980};

struct Certificate {
  std::string key_pem;   // PKCS#8 private key; never logged or shown
  std::string cert_pem;  // the certificate as PEM
  std::string cert_der;  // the same certificate as DER
};

// A new ECDSA P-521 key and a self-signed CA certificate for it: random serial below
// 2^128, subject CN and DNS name kCertificateHost, organization kCertificateOrganization,
// key usage digital signature, key encipherment, key agreement and certificate signing,
// extended key usage client and server authentication, signed with SHA-512.
base::Result<Certificate> GenerateCertificate(base::TimePoint now);

// Every certificate that can be read from PEM text, each re-encoded as PEM; blocks that
// are not certificates and unreadable blocks are skipped.
std::vector<std::string> ParseCertificatePool(std::string_view pem);

// The PEM form of a DER certificate, or an error when the DER is not a certificate.
base::Result<std::string> CertificateDERToPEM(std::string_view der);

}  // namespace vezevodu::pluginserve
