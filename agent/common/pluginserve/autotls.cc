/*
 * Creates self-signed certificates and converts certificates between DER and PEM with OpenSSL.
 * Generation fills in the certificate step by step and signs it last, because the signature covers
 * everything set before it; a failing step returns an error with OpenSSL's queued text. The two
 * parsing functions accept a certificate only when its DER is used up to the last byte, and they
 * encode it again instead of passing the input through.
 */
#include "agent/common/pluginserve/autotls.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>

#include "core/opensslutil/opensslutil.h"

namespace vezevodu::pluginserve {

namespace {

using opensslutil::BignumPtr;
using opensslutil::BIOPtr;
using opensslutil::PKeyPtr;
using opensslutil::X509ExtensionPtr;
using opensslutil::X509Ptr;

// "<what>: <OpenSSL's oldest queued error>"; empties the queue.
std::string OpenSSLError(std::string_view what) {
  return std::string(what) + ": " + opensslutil::FirstErrorText();
}

// The pointer from BIO_get_mem_data refers to the BIO's own buffer, so the bytes are copied before
// the BIO is freed.
std::string BIOContents(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The certificate is passed as both issuer and subject because it is self-signed. X509_add_ext
// stores a copy, so `ext` is still owned and freed here.
bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

int64_t UnixSeconds(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

base::Result<Certificate> GenerateCertificate(base::TimePoint now) {
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
  if (!key) return base::Error::New(OpenSSLError("generating ECDSA P-521 key"));

  X509Ptr cert(X509_new());
  // Extensions are allowed only in version 3 certificates.
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return base::Error::New(OpenSSLError("creating certificate"));
  }
  // Serial: a random integer in [0, 2^128).
  BignumPtr limit(BN_new());
  BignumPtr serial(BN_new());
  // Setting bit 128 of a zero number gives 2^128, which BN_rand_range treats as an exclusive upper
  // bound. The last call writes into the certificate's own serial field, so there is no new object
  // to free.
  if (!limit || !serial || BN_set_bit(limit.get(), 128) != 1 ||
      BN_rand_range(serial.get(), limit.get()) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return base::Error::New(OpenSSLError("generating serial number"));
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  // OpenSSL gets length -1 below and so measures the text itself; the std::string copies supply
  // the terminating zero that a string_view does not promise.
  const std::string org(kCertificateOrganization);
  const std::string host(kCertificateHost);
  // `name` points into the certificate, so the entries are added in place. The issuer is a copy of
  // it and must be set after both entries.
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return base::Error::New(OpenSSLError("setting certificate subject"));
  }

  const int64_t from = UnixSeconds(now - kCertificateBackdate);
  const int64_t until = UnixSeconds(now + kCertificateLifetime);
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(from)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(until)) == nullptr) {
    return base::Error::New(OpenSSLError("setting certificate validity"));
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) {
    return base::Error::New(OpenSSLError("setting certificate key"));
  }
  const std::string san = "DNS:" + host;
  // The "hash" value derives the key identifier from the certificate's public key, so the key has
  // to be set before this step.
  if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert.get(), NID_key_usage,
                    "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "clientAuth,serverAuth") ||
      !AddExtension(cert.get(), NID_subject_alt_name, san.c_str()) ||
      !AddExtension(cert.get(), NID_subject_key_identifier, "hash")) {
    return base::Error::New(OpenSSLError("adding certificate extensions"));
  }
  // X509_sign returns the signature's size on success, so the test is for a positive value and not
  // for 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha512()) <= 0) {
    return base::Error::New(OpenSSLError("signing certificate"));
  }

  Certificate out;
  BIOPtr key_bio(BIO_new(BIO_s_mem()));
  BIOPtr cert_bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the private key unencrypted, so reading it back needs no passphrase.
  if (!key_bio || !cert_bio ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1 ||
      PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) {
    return base::Error::New(OpenSSLError("encoding certificate"));
  }
  out.key_pem = BIOContents(key_bio.get());
  out.cert_pem = BIOContents(cert_bio.get());
  // Starting from null makes i2d_X509 allocate the buffer, which must be released with
  // OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  const int der_len = i2d_X509(cert.get(), &der);
  if (der_len <= 0) return base::Error::New(OpenSSLError("encoding certificate"));
  out.cert_der.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(der_len));
  OPENSSL_free(der);
  return out;
}

std::vector<std::string> ParseCertificatePool(std::string_view pem) {
  std::vector<std::string> out;
  if (pem.empty()) return out;
  BIOPtr in = opensslutil::MemoryBIO(pem);
  if (!in) return out;
  // Walk the PEM blocks one by one so that one bad block does not hide the others.
  while (std::optional<opensslutil::PEMBlock> block = opensslutil::ReadPEMBlock(in.get())) {
    const bool is_cert = block->name == PEM_STRING_X509 || block->name == PEM_STRING_X509_OLD;
    const unsigned char* data = block->data.get();
    const long len = block->size;
    // d2i_X509 advances the pointer it is given, so it works on a copy and `data` still marks the
    // start of the block.
    const unsigned char* p = data;
    X509Ptr cert(is_cert && len > 0 ? d2i_X509(nullptr, &p, len) : nullptr);
    // A block with extra bytes after the certificate is skipped like an unreadable one.
    if (cert && p == data + len) {
      BIOPtr bio(BIO_new(BIO_s_mem()));
      if (bio && PEM_write_bio_X509(bio.get(), cert.get()) == 1) {
        out.push_back(BIOContents(bio.get()));
      }
    }
  }
  // Skipped blocks can leave errors in OpenSSL's queue. Since OpenSSLError reports the oldest
  // entry, they would otherwise show up as the cause of a later, unrelated failure.
  ERR_clear_error();
  return out;
}

base::Result<std::string> CertificateDERToPEM(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // If 600 bytes are given and the certificate ends after 598, `p` stops two bytes short and the
  // input is rejected.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return base::Error::New(OpenSSLError("parsing certificate"));
  }
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
    return base::Error::New(OpenSSLError("encoding certificate"));
  }
  return BIOContents(bio.get());
}

}  // namespace vezevodu::pluginserve
