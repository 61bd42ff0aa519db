/*
 * Downloads a PEM certificate and, where a key URL is given, its private key, and caches both
 * under one mutex. Refresh collects and parses everything in local variables and replaces the
 * cache only at the end, so a failed refresh leaves the earlier values in place; until one
 * succeeds the getters give empty values. The free functions parse a certificate and derive its
 * DER bytes, fingerprint and tenancy ID, where an empty string stands for failure or no match.
 * OpenSSL's per-thread error queue is tidied on failure, so that old errors do not show up in
 * later calls.
 */
#include "agent/zeq/auth/certificate_retriever.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "agent/zeq/auth/metadata_fetch.h"
#include "core/opensslutil/opensslutil.h"
#include "sdk/common/sdk_logger.h"

namespace vezevodu::auth {

namespace {

constexpr std::string_view kNotPEM = "failed to parse the new certificate, not valid pem data";
constexpr std::string_view kHexDigits = "0123456789abcdef";

// Overwrites a cached secret before it is dropped.
void Wipe(std::optional<std::string>& secret) {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // be freed.
  if (secret && !secret->empty()) OPENSSL_cleanse(secret->data(), secret->size());
  secret.reset();
}

// The attribute value as UTF-8 text, when it is one of ASN.1's string types.
std::optional<std::string> AttributeText(const ASN1_STRING* value) {
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_VISIBLESTRING:
      break;
    default:
      return std::nullopt;
  }
  unsigned char* utf8 = nullptr;
  // OpenSSL allocates the buffer and returns its length, so the text is copied by length and the
  // buffer released with OPENSSL_free.
  const int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

base::Result<X509Certificate> ParseCertificatePEM(std::string_view pem) {
  // The mark limits the clean-up to errors raised in here and keeps those the caller already had
  // queued. Every return below must pop back to it.
  ERR_set_mark();
  std::optional<opensslutil::PEMBlock> block = opensslutil::FirstPEMBlock(pem);
  if (!block) {
    ERR_pop_to_mark();
    return base::Error::New(std::string(kNotPEM));
  }
  const unsigned char* data = block->data.get();
  const long len = block->size;
  // d2i_X509 moves p past the bytes it reads, so `data` keeps the start for the length check
  // below.
  const unsigned char* p = data;
  X509* cert = d2i_X509(nullptr, &p, len);
  if (cert == nullptr) {
    // The reason must be read before the pop, which discards it.
    const std::string why = opensslutil::ErrorQueueText();
    ERR_pop_to_mark();
    return base::Errorf("failed to parse the new certificate: {}", why);
  }
  // Ownership passes to `out` at once, so the trailing-data return frees the certificate too.
  X509Certificate out(cert, X509_free);
  // A 900-byte certificate in a 904-byte block leaves p four bytes short of the end and is
  // refused.
  if (p != data + len) {
    ERR_pop_to_mark();
    return base::Error::New("failed to parse the new certificate: x509: trailing data");
  }
  ERR_pop_to_mark();
  return out;
}

std::string CertificateDER(const X509Certificate& cert) {
  if (!cert) return "";
  unsigned char* der = nullptr;
  // With a null `der`, i2d_X509 allocates the output buffer itself.
  const int n = i2d_X509(cert.get(), &der);
  if (n < 0) {
    ERR_clear_error();
    return "";
  }
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// SHA-1 over the DER bytes, as lowercase hex pairs joined by colons: 20 bytes give 59 characters.
// A null certificate has empty DER and so gives "".
std::string CertificateFingerprint(const X509Certificate& cert) {
  const std::string der = CertificateDER(cert);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (der.empty() || EVP_Digest(der.data(), der.size(), digest, &n, EVP_sha1(), nullptr) != 1) {
    ERR_clear_error();
    return "";
  }
  std::string out;
  out.reserve(n * 3);
  for (unsigned int i = 0; i < n; ++i) {
    if (i > 0) out += ':';
    // The high four bits come first: 0xa7 becomes "a7".
    out += kHexDigits[digest[i] >> 4];
    out += kHexDigits[digest[i] & 0xf];
  }
  return out;
}

// Looks at every subject attribute whatever its type, and the first whose text starts with the
// prefix wins; the rest of that text is the ID.
std::string TenancyIDFromCertificate(const X509Certificate& cert) {
  if (!cert) return "";
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  const int count = X509_NAME_entry_count(subject);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    auto text = AttributeText(X509_NAME_ENTRY_get_data(entry));
    if (!text || text->size() < kTenancyAttributePrefix.size() ||
        text->compare(0, kTenancyAttributePrefix.size(), kTenancyAttributePrefix) != 0) {
      continue;
    }
    return text->substr(kTenancyAttributePrefix.size());
  }
  return "";
}

URLBasedX509CertificateRetriever::URLBasedX509CertificateRetriever(
    std::string cert_url, std::string private_key_url, std::string passphrase,
    std::shared_ptr<common::HTTPRequestDispatcher> dispatcher)
    : cert_url_(std::move(cert_url)),
      private_key_url_(std::move(private_key_url)),
      passphrase_(std::move(passphrase)),
      dispatcher_(std::move(dispatcher)) {}

URLBasedX509CertificateRetriever::~URLBasedX509CertificateRetriever() {
  Wipe(private_key_pem_raw_);
}

// The caller gets its own share, so the certificate stays valid after a later Refresh replaces it.
// Each getter locks for itself, so two calls in a row may fall on either side of a Refresh.
X509Certificate URLBasedX509CertificateRetriever::Certificate() const {
  std::lock_guard lock(mu_);
  return certificate_;
}

std::optional<std::string> URLBasedX509CertificateRetriever::CertificatePemRaw() const {
  std::lock_guard lock(mu_);
  return certificate_pem_raw_;
}

std::optional<common::RSAPrivateKey> URLBasedX509CertificateRetriever::PrivateKey() const {
  std::lock_guard lock(mu_);
  return private_key_;
}

std::optional<std::string> URLBasedX509CertificateRetriever::PrivateKeyPemRaw() const {
  std::lock_guard lock(mu_);
  return private_key_pem_raw_;
}

base::Error URLBasedX509CertificateRetriever::Refresh() {
  common::Debugf("Refreshing certificate");
  // Held across the downloads: refreshes run one after another, and the getters wait until the
  // running one ends.
  std::lock_guard lock(mu_);

  auto cert_body = HttpGet(*dispatcher_, cert_url_);
  if (cert_body.error) {
    base::Error why =
        base::Errorf("failed to get certificate from {}: {}", cert_url_, cert_body.error);
    return base::Wrapf(why, "failed to renew certificate: {}", why);
  }
  auto cert = ParseCertificatePEM(cert_body.body);
  if (!cert.ok()) return base::Wrapf(cert.error(), "failed to renew certificate: {}", cert.error());

  std::optional<std::string> key_pem;
  std::optional<common::RSAPrivateKey> key;
  // Without a key URL both key values stay empty, and a successful refresh stores them that way.
  if (!private_key_url_.empty()) {
    auto key_body = HttpGet(*dispatcher_, private_key_url_);
    if (key_body.error) {
      base::Error why =
          base::Errorf("failed to get private key from {}: {}", private_key_url_, key_body.error);
      return base::Wrapf(why, "failed to renew private key: {}", why);
    }
    key_pem = std::move(key_body.body);
    // An empty passphrase is passed on as none at all.
    const std::optional<std::string> passphrase =
        passphrase_.empty() ? std::nullopt : std::optional<std::string>(passphrase_);
    auto parsed = common::PrivateKeyFromBytes(*key_pem, passphrase);
    if (!parsed.ok()) {
      // The downloaded key text is overwritten here because this return drops it without caching
      // it.
      Wipe(key_pem);
      base::Error why = base::Errorf("failed to parse the new private key: {}", parsed.error());
      return base::Wrapf(why, "failed to renew private key: {}", why);
    }
    key = std::move(parsed).value();
  }

  // Nothing below returns early, so certificate and key are replaced together under the lock.
  certificate_pem_raw_ = std::move(cert_body.body);
  certificate_ = std::move(cert).value();
  // The old key text must be wiped before the assignment, which would otherwise release its buffer
  // without overwriting it.
  Wipe(private_key_pem_raw_);
  private_key_pem_raw_ = std::move(key_pem);
  private_key_ = std::move(key);
  return {};
}

}  // namespace vezevodu::auth
