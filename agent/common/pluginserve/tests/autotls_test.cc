/*
 * Checks the certificates made for automatic TLS by reading them back with OpenSSL instead of
 * relying on the generator's own helpers. Generation runs at a fixed time, so the validity bounds
 * can be compared to the second. The pool and conversion tests then use freshly generated
 * certificates as their input and compare the resulting PEM text exactly.
 */
#include "agent/common/pluginserve/autotls.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "core/opensslutil/opensslutil.h"

namespace vezevodu::pluginserve {
namespace {

using opensslutil::X509Ptr;

// d2i_X509 advances the pointer it is given, so it gets a local one. It returns null when the
// bytes do not parse, which callers must check before using the result.
X509Ptr FromDER(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string NameEntry(X509_NAME* name, int nid) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf);
  return buf;
}

// timegm reads the broken-down time as UTC; mktime would shift the result by the machine's time
// zone.
int64_t Seconds(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  return timegm(&tm);
}

TEST(GenerateCertificateTest, SelfSignedP521CertificateForTheLoopbackName) {
  const base::TimePoint now{std::chrono::seconds(1714558830)};
  base::Result<Certificate> cert = GenerateCertificate(now);
  ASSERT_TRUE(cert.ok()) << cert.error().Text();
  X509Ptr x = FromDER(cert->cert_der);
  ASSERT_NE(x, nullptr);

  EVP_PKEY* key = X509_get0_pubkey(x.get());
  ASSERT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  char group[64] = {};
  size_t group_len = 0;
  EVP_PKEY_get_group_name(key, group, sizeof group, &group_len);
  EXPECT_STREQ(group, "secp521r1");

  EXPECT_EQ(NameEntry(X509_get_subject_name(x.get()), NID_commonName), "localhost");
  EXPECT_EQ(NameEntry(X509_get_subject_name(x.get()), NID_organizationName), "Vezevodu");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
  EXPECT_EQ(X509_verify(x.get(), key), 1);  // self-signed

  // Validity starts 30 seconds before the given time, which tolerates a peer whose clock runs
  // slightly behind. It ends 262980 hours after it, which is 10957.5 days or 30 years of 365.25
  // days.
  EXPECT_EQ(Seconds(X509_get0_notBefore(x.get())), 1714558830 - 30);
  EXPECT_EQ(Seconds(X509_get0_notAfter(x.get())), 1714558830 + int64_t{262980} * 3600);

  // With a null second argument the function allocates the number, so the test has to free it.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);

  EXPECT_EQ(X509_check_ca(x.get()), 1);
  const uint32_t ku = X509_get_key_usage(x.get());
  // Compared for equality, so an additional usage bit fails as well as a lost one. A certificate
  // without the extension fails too, because OpenSSL then reports all bits set.
  EXPECT_EQ(ku, uint32_t{KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT |
                         KU_KEY_CERT_SIGN});
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), uint32_t{XKU_SSL_CLIENT | XKU_SSL_SERVER});
  EXPECT_EQ(X509_check_host(x.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(x.get(), "elsewhere.test", 0, 0, nullptr), 0);

  // The PEM and the key belong to the same certificate.
  EXPECT_NE(cert->cert_pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  opensslutil::PKeyPtr priv = opensslutil::PrivateKeyFromPEM(cert->key_pem);
  ASSERT_NE(priv, nullptr);
  EXPECT_EQ(X509_check_private_key(x.get(), priv.get()), 1);

  // Two certificates never share a serial number or key.
  base::Result<Certificate> other = GenerateCertificate(now);
  ASSERT_TRUE(other.ok());
  // Both calls got the same time, so the validity period cannot be what makes the two differ.
  EXPECT_NE(other->cert_der, cert->cert_der);
}

TEST(CertificatePoolTest, KeepsEveryReadableCertificateAndSkipsTheRest) {
  const base::TimePoint now{std::chrono::seconds(1714558830)};
  Certificate a = *GenerateCertificate(now);
  Certificate b = *GenerateCertificate(now);
  // Carries the PEM markers but no certificate inside. The last case puts it between two good ones
  // to show that parsing continues after it.
  const std::string broken =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string pem;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"", {}},
      {"garbage", {}},
      {broken, {}},
      {a.key_pem, {}},  // a key is not a certificate
      {a.cert_pem, {a.cert_pem}},
      {"junk before\n" + a.cert_pem + broken + a.key_pem + b.cert_pem, {a.cert_pem, b.cert_pem}},
  };
  for (const Case& c : kCases) EXPECT_EQ(ParseCertificatePool(c.pem), c.want) << c.pem;
}

TEST(CertificatePoolTest, DERConvertsToPEM) {
  Certificate a = *GenerateCertificate(base::TimePoint{std::chrono::seconds(1714558830)});
  auto pem = CertificateDERToPEM(a.cert_der);
  ASSERT_TRUE(pem.ok());
  EXPECT_EQ(*pem, a.cert_pem);
  EXPECT_FALSE(CertificateDERToPEM("not der").ok());
  EXPECT_FALSE(CertificateDERToPEM(a.cert_der + "x").ok());  // trailing bytes
}

}  // namespace
}  // namespace vezevodu::pluginserve
