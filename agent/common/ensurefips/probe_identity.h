// The start-up probe's own RSA key and certificate: made by the build (a 2048-bit key in
// PKCS #1 form as PEM "RSA PRIVATE KEY", and a certificate self-signed by it with SHA-256
// whose template sets only the serial number, 1, as PEM "CERTIFICATE") into the build tree
// and compiled into the executable. They serve the probe's loopback handshake inside the
// process and protect nothing. Making them at every start would cost 100-200 ms for a key
// of that size (one of fewer bits does not load under the FIPS provider) and a signature
// besides; what the probe proves, that the process's TLS policy refuses the probe's suites
// for an RSA certificate, does not depend on when the pair was made.
#pragma once

namespace vezevodu::ensurefips {

extern const char kProbeKeyPEM[];
extern const char kProbeCertificatePEM[];

}  // namespace vezevodu::ensurefips
