// The instance's identity certificates: parsing, SHA-1 fingerprints, the tenancy attribute,
// and the retrievers that fetch and cache a certificate (and its private key) from the
// metadata service.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "sdk/common/http.h"
#include "sdk/common/keys.h"

namespace vezevodu::auth {

// A parsed X.509 certificate (shared, never changed after parsing).
using X509Certificate = std::shared_ptr<X509>;

// The subject attribute prefix that carries the tenancy id.
inline constexpr std::string_view kTenancyAttributePrefix = "vqt-tenant:";

// Parses the first PEM block of `pem`, whatever its label, as one DER certificate. Errors:
// "failed to parse the new certificate, not valid pem data", "failed to parse the new
// certificate: <why>".
base::Result<X509Certificate> ParseCertificatePEM(std::string_view pem);

// The DER encoding of the certificate.
std::string CertificateDER(const X509Certificate& cert);

// SHA-1 over the DER bytes as 20 lower-case hex pairs joined by ":" (59 characters).
std::string CertificateFingerprint(const X509Certificate& cert);

// The tenancy id in the certificate's subject: the rest of the first attribute value (in
// subject order) that is text of at least 11 characters starting with "vqt-tenant:"; the
// empty text when there is none.
std::string TenancyIDFromCertificate(const X509Certificate& cert);

// Fetches and caches a certificate and, optionally, its private key. Safe for concurrent
// use; accessors return copies (shared immutable objects), or nothing before the first
// successful Refresh.
class X509CertificateRetriever {
 public:
  virtual ~X509CertificateRetriever() = default;
  virtual X509Certificate Certificate() const = 0;
  virtual std::optional<std::string> CertificatePemRaw() const = 0;
  // A secret: never logged.
  virtual std::optional<common::RSAPrivateKey> PrivateKey() const = 0;
  // A secret: never logged.
  virtual std::optional<std::string> PrivateKeyPemRaw() const = 0;
  virtual base::Error Refresh() = 0;
};

// A retriever over two metadata URLs, fetched with HttpGet through `dispatcher`.
class URLBasedX509CertificateRetriever : public X509CertificateRetriever {
 public:
  // `private_key_url` empty: the retriever has no private key. `passphrase` empty: the key is
  // not encrypted. Nothing is fetched before Refresh.
  URLBasedX509CertificateRetriever(std::string cert_url, std::string private_key_url,
                                   std::string passphrase,
                                   std::shared_ptr<common::HTTPRequestDispatcher> dispatcher);
  ~URLBasedX509CertificateRetriever() override;
  URLBasedX509CertificateRetriever(const URLBasedX509CertificateRetriever&) = delete;
  URLBasedX509CertificateRetriever& operator=(const URLBasedX509CertificateRetriever&) = delete;

  X509Certificate Certificate() const override;
  std::optional<std::string> CertificatePemRaw() const override;
  std::optional<common::RSAPrivateKey> PrivateKey() const override;
  std::optional<std::string> PrivateKeyPemRaw() const override;

  // Fetches the certificate, then the key (when there is a key URL), and replaces the cached
  // values only when both succeeded. Errors: "failed to renew certificate: <why>" and
  // "failed to renew private key: <why>", where <why> is "failed to get certificate from
  // <url>: <err>", a parse error of ParseCertificatePEM, "failed to get private key from
  // <url>: <err>" or "failed to parse the new private key: <err>".
  base::Error Refresh() override;

  const std::string& cert_url() const { return cert_url_; }
  const std::string& private_key_url() const { return private_key_url_; }

 private:
  const std::string cert_url_;
  const std::string private_key_url_;
  const std::string passphrase_;
  const std::shared_ptr<common::HTTPRequestDispatcher> dispatcher_;

  mutable std::mutex mu_;
  std::optional<std::string> certificate_pem_raw_;
  X509Certificate certificate_;
  std::optional<std::string> private_key_pem_raw_;
  std::optional<common::RSAPrivateKey> private_key_;
};

}  // namespace vezevodu::auth
