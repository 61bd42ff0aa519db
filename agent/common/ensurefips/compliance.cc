/*
 * Decides at start-up whether the process may go on under its FIPS policy. Compliant resolves and
 * opens the running executable, has its crypto symbols counted for the log, then builds a TLS
 * server context and offers it one forbidden cipher suite at a time. Each offer is a hand-built
 * ClientHello fed through memory BIOs, so no socket is involved, and the sole passing outcome is a
 * "no shared cipher" refusal. The OpenSSL error queue is shared by these steps, so it is cleared
 * where leftovers could be mistaken for a later result.
 */
#include "agent/common/ensurefips/compliance.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "agent/common/ensurefips/elf_symbols.h"
#include "agent/common/ensurefips/probe_identity.h"
#include "agent/common/ensurefips/tls_policy.h"
#include "agent/common/logger/logger.h"
#include "core/base/process.h"
#include "core/base/text.h"
#include "core/opensslutil/opensslutil.h"

namespace vezevodu::ensurefips {

namespace {

constexpr std::string_view kSelfExe = "/proc/self/exe";
constexpr std::string_view kSuccessPrefix = "FIPS compliance check successful: ";

// ClientHello fields of the probe.
constexpr uint8_t kRecordTypeHandshake = 0x16;
constexpr uint16_t kRecordVersion = 0x0301;  // what clients put on their first record
constexpr uint8_t kHandshakeClientHello = 0x01;
constexpr uint16_t kHelloVersion = 0x0303;  // TLS 1.2
constexpr uint16_t kExtSupportedGroups = 0x000a;
constexpr uint16_t kExtPointFormats = 0x000b;
constexpr uint16_t kCurveSecp256r1 = 23;
constexpr uint8_t kPointFormatUncompressed = 0;

using opensslutil::PKeyPtr;
using opensslutil::SSLCtxPtr;
using opensslutil::SSLPtr;
using opensslutil::X509Ptr;

void Put8(std::string& b, uint8_t v) { b.push_back(static_cast<char>(v)); }
// TLS numbers go out high byte first: 0x002F is appended as 00 2F.
void Put16(std::string& b, uint16_t v) {
  Put8(b, static_cast<uint8_t>(v >> 8));
  Put8(b, static_cast<uint8_t>(v));
}
// Handshake lengths are three bytes wide, so bits above the low 24 of v are dropped.
void Put24(std::string& b, uint32_t v) {
  Put8(b, static_cast<uint8_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}

// Owns one certificate and key pair for the whole probe; each connection takes its own references
// to them.
struct ProbeIdentity {
  X509Ptr cert;
  PKeyPtr key;
};

// Steps 1 and 2: the probe's certificate and key, made by the build (the certificate as PEM
// "CERTIFICATE", self-signed with SHA-256, serial 1; the key as PEM "RSA PRIVATE KEY", RSA of
// at least kProbeKeyMinBits bits), loaded as the server's certificate and key.
base::Result<ProbeIdentity> LoadProbeIdentity(std::string_view certificate_pem,
                                              std::string_view key_pem) {
  ProbeIdentity id;
  id.key = opensslutil::RSAPrivateKeyFromPKCS1PEM(key_pem);
  if (!id.key) return base::Errorf("loading the probe key: {}", opensslutil::ErrorReasonsText());
  // Checked before any handshake, so that an unsuitable key is reported as such and not as an odd
  // handshake failure.
  if (EVP_PKEY_get_base_id(id.key.get()) != EVP_PKEY_RSA ||
      EVP_PKEY_get_bits(id.key.get()) < kProbeKeyMinBits) {
    return base::Errorf("the probe key is not an RSA key of at least {} bits", kProbeKeyMinBits);
  }
  id.cert = opensslutil::CertificateFromPEM(certificate_pem);
  if (!id.cert) {
    return base::Errorf("loading the probe certificate: {}", opensslutil::ErrorReasonsText());
  }
  if (X509_check_private_key(id.cert.get(), id.key.get()) != 1) {
    // The failed comparison leaves entries in OpenSSL's error queue, and the message returned here
    // does not use them.
    ERR_clear_error();
    return base::Error::New("the probe certificate is not the probe key's");
  }
  return id;
}

// Steps 3 to 5 for one suite.
base::Error ProbeOne(SSL_CTX* ctx, const ProbeIdentity& id, uint16_t suite) {
  // SSL_get_error and ERR_peek_error both look at this thread's queue, so an older entry left
  // there could be taken for this handshake's outcome.
  ERR_clear_error();
  SSLPtr ssl(SSL_new(ctx));
  if (!ssl)
    return base::Errorf("unable to verify fips mode, received other error: {}",
                        opensslutil::ErrorReasonsText());
  // The certificate must really be in place: a server without one also refuses every
  // RSA suite with "no shared cipher", which would pass the probe for the wrong reason.
  if (SSL_use_certificate(ssl.get(), id.cert.get()) != 1 ||
      SSL_use_PrivateKey(ssl.get(), id.key.get()) != 1) {
    return base::Errorf("unable to verify fips mode, received other error: {}",
                        opensslutil::ErrorReasonsText());
  }
  const std::string hello = BuildProbeClientHello(suite);
  // The BIO reads hello in place without copying it, so the string must stay alive and unchanged
  // through the handshake.
  BIO* in = BIO_new_mem_buf(hello.data(), static_cast<int>(hello.size()));
  BIO* out = BIO_new(BIO_s_mem());
  if (in == nullptr || out == nullptr) {
    // Until SSL_set_bio takes them over, the BIOs have to be freed by hand. One of them may be
    // null, which BIO_free accepts.
    BIO_free(in);
    BIO_free(out);
    return base::Errorf("unable to verify fips mode, received other error: {}",
                        opensslutil::ErrorReasonsText());
  }
  BIO_set_mem_eof_return(in, -1);   // an empty input means "wait for more", not end of file
  SSL_set_bio(ssl.get(), in, out);  // the SSL object owns both from here
  SSL_set_accept_state(ssl.get());
  // One call is enough: the whole hello is already in the input, so the server either refuses it
  // or answers and then runs out of data.
  const int rc = SSL_do_handshake(ssl.get());
  const int ssl_err = SSL_get_error(ssl.get(), rc);
  if (ssl_err == SSL_ERROR_WANT_READ) {
    // The server answered the hello and waits for the client's next flight: the suite
    // was accepted.
    const SSL_CIPHER* chosen = SSL_get_pending_cipher(ssl.get());
    // During a handshake the negotiated suite is still the pending one, so the current cipher is a
    // fallback. If neither has a name, the offered number is printed instead, for example 0x002F.
    if (chosen == nullptr) chosen = SSL_get_current_cipher(ssl.get());
    const char* name = chosen != nullptr ? SSL_CIPHER_standard_name(chosen) : nullptr;
    return base::Errorf("cipher suite {} was allowed - we're not in FIPS mode!",
                        name != nullptr ? name : fmt::format("0x{:04X}", suite));
  }
  // Peeking leaves the entry queued, so ErrorReasonsText can still report it if the refusal turns
  // out to be another one.
  const unsigned long e = ERR_peek_error();
  // The library and the reason must both match, since reason codes are meaningful only within
  // their library. A refusal for another cause, such as a malformed hello, says nothing about the
  // suite and is reported as an error.
  if (rc <= 0 && ssl_err == SSL_ERROR_SSL && ERR_GET_LIB(e) == ERR_LIB_SSL &&
      ERR_GET_REASON(e) == SSL_R_NO_SHARED_CIPHER) {
    ERR_clear_error();
    return {};
  }
  const std::string reason =
      rc == 1 ? "the handshake completed"
              : (e != 0 ? opensslutil::ErrorReasonsText() : "TLS error " + std::to_string(ssl_err));
  return base::Errorf("unable to verify fips mode, received other error: {}", reason);
}

// Callers depend on this not returning: Compliant goes on to use the link length and the
// descriptor as valid after its checks.
[[noreturn]] void ExitOne(const std::string& line) {
  logger::Printf("{}", line);
  std::exit(1);
}

}  // namespace

base::Error CheckCompliance(const std::string& path, int fd, const LineWriter& print) {
  base::Result<ElfFile> elf = ElfFile::Parse(fd);
  if (!elf.ok()) {
    return base::Wrapf(elf.error(), "could not parse {} as ELF executable: {}", base::Quote(path),
                       elf.error());
  }
  base::Result<size_t> count = elf->CountStaticSymbolsContaining(kCryptoSymbolMarker);
  if (!count.ok()) {
    print(fmt::format(
        "could not count {} symbols in {}: could not read symbol table: {}. Likely the binary "
        "has been stripped of symbols.",
        kCryptoModuleName, base::Quote(path), count.error()));
    // An unreadable symbol table is not a failure, and neither is a count of zero below; the
    // verdict is left to the TLS probe.
    return {};
  }
  if (*count > 0) {
    print(fmt::format("found {} {} symbols", *count, kCryptoModuleName));
  } else {
    print(fmt::format("too few {} symbols found. Likely the binary has been stripped of symbols.",
                      kCryptoModuleName));
  }
  return {};
}

// Built from the inside out, because each length field precedes the data it measures. The
// extensions take 14 bytes, the body 57, the handshake message 61 with its 4-byte header, and the
// record 66 with its 5-byte header.
std::string BuildProbeClientHello(uint16_t cipher_suite) {
  std::string body;
  Put16(body, kHelloVersion);
  unsigned char random[32];
  // The field must be 32 bytes long, but its content does not affect the choice of suite, so zeros
  // serve if the generator fails.
  if (RAND_bytes(random, sizeof random) != 1) std::fill(std::begin(random), std::end(random), 0);
  body.append(reinterpret_cast<const char*>(random), sizeof random);
  Put8(body, 0);  // no session id
  // This is the list's length in bytes, not a count: one suite takes two.
  Put16(body, 2);
  Put16(body, cipher_suite);
  Put8(body, 1);  // one compression method: none
  Put8(body, 0);
  std::string ext;
  Put16(ext, kExtSupportedGroups);
  // The extension holds 4 bytes: a 2-byte list length, written next as 2, and one 2-byte curve
  // number.
  Put16(ext, 4);
  Put16(ext, 2);
  Put16(ext, kCurveSecp256r1);
  Put16(ext, kExtPointFormats);
  // Two bytes follow: a one-byte list length of 1 and the single format.
  Put16(ext, 2);
  Put8(ext, 1);
  Put8(ext, kPointFormatUncompressed);
  Put16(body, static_cast<uint16_t>(ext.size()));
  body += ext;

  std::string handshake;
  Put8(handshake, kHandshakeClientHello);
  Put24(handshake, static_cast<uint32_t>(body.size()));
  handshake += body;

  std::string record;
  Put8(record, kRecordTypeHandshake);
  Put16(record, kRecordVersion);
  Put16(record, static_cast<uint16_t>(handshake.size()));
  record += handshake;
  return record;
}

base::Error ProbeFIPSMode(SSL_CTX* ctx, std::span<const uint16_t> suites,
                          std::string_view certificate_pem, std::string_view key_pem) {
  base::Result<ProbeIdentity> id = LoadProbeIdentity(certificate_pem, key_pem);
  if (!id.ok()) return id.error();
  // The identity is loaded once and attached to a fresh connection per suite, not to ctx. The
  // first suite that is not refused as required ends the probe.
  for (uint16_t suite : suites) {
    if (base::Error err = ProbeOne(ctx, *id, suite)) return err;
  }
  return {};
}

std::string SuccessStatement() { return DescribeCryptoModule(); }

void Compliant() {
  char target[PATH_MAX];
  // readlink does not end the text with a null byte, so the path is built below from the returned
  // length.
  const ssize_t len = ::readlink(std::string(kSelfExe).c_str(), target, sizeof target - 1);
  if (len < 0) {
    const base::Error err = base::PosixError("readlink " + std::string(kSelfExe), errno);
    ExitOne(fmt::format("could not find target of {}: {}", base::Quote(kSelfExe),
                        base::Quote(err.Text())));
  }
  const std::string path(target, static_cast<size_t>(len));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ExitOne(fmt::format("could not open {} for FIPS compliance check: {}", base::Quote(path),
                        base::PosixError("open " + path, errno)));
  }
  base::Error err =
      CheckCompliance(path, fd, [](const std::string& line) { logger::Printf("{}", line); });
  ::close(fd);
  // The descriptor is already closed here, whichever way the check went. Past this line err is
  // empty, which the later steps rely on.
  if (err) ExitOne(fmt::format("FIPS compliance check failed: {}", err));

  SSLCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx)
    err = base::Errorf("unable to verify fips mode, received other error: {}",
                       opensslutil::ErrorReasonsText());
  // Skipped when the context could not be created, so the probe does not receive a null ctx and
  // the creation error is kept.
  if (!err) err = ProbeFIPSMode(ctx.get());
  if (err) {
    logger::Printf("{}", err);
    base::AbnormalEnd(err.Text());
  }
  logger::Printf("{}{}", kSuccessPrefix, SuccessStatement());
}

}  // namespace vezevodu::ensurefips
