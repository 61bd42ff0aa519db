#include "agent/common/ensurefips/tls_policy.h"

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <mutex>

namespace vezevodu::ensurefips {

// TLS 1.2 suites: ECDHE key exchange with AES-GCM only; TLS 1.3: the AES-GCM suites only.
// The security level stays at OpenSSL's default (2 on Debian: RSA keys of 2048 bits or
// more). The start-up probe lowers it on its own connection only, so that its 1024-bit key
// loads and the probe is refused for its cipher suite, not for its key.
const char* const kTLSPolicyConfig = R"(openssl_conf = vezevodu_init

[vezevodu_init]
ssl_conf = vezevodu_ssl

[vezevodu_ssl]
system_default = vezevodu_tls

[vezevodu_tls]
MinProtocol = TLSv1.2
CipherString = ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256
Ciphersuites = TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256
Groups = P-256:P-384:P-521
)";

namespace {

std::once_flag g_once;
base::Error g_result;
bool g_fips = false;

std::string OpenSSLErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown OpenSSL error" : out;
}

base::Error Install() {
  // Keep the system's openssl.cnf out: its system_default would replace ours.
  if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
    return base::Errorf("initialising OpenSSL: {}", OpenSSLErrors());
  }
  OPENSSL_load_builtin_modules();
  CONF* conf = NCONF_new_ex(nullptr, nullptr);
  BIO* bio = BIO_new_mem_buf(kTLSPolicyConfig, -1);
  long line = 0;
  base::Error err;
  if (conf == nullptr || bio == nullptr || NCONF_load_bio(conf, bio, &line) <= 0) {
    err = base::Errorf("reading the TLS policy (line {}): {}", line, OpenSSLErrors());
  } else if (CONF_modules_load(conf, nullptr, 0) <= 0) {
    err = base::Errorf("loading the TLS policy: {}", OpenSSLErrors());
  }
  BIO_free(bio);
  NCONF_free(conf);
  if (err) return err;
  // Use the FIPS provider when the host has one installed; otherwise the default one.
  ERR_set_mark();
  // try_load keeps the fallback to the default provider when there is no FIPS provider.
  OSSL_PROVIDER* fips = OSSL_PROVIDER_try_load(nullptr, "fips", 1);
  if (fips != nullptr && OSSL_PROVIDER_try_load(nullptr, "base", 1) != nullptr &&
      EVP_default_properties_enable_fips(nullptr, 1) == 1) {
    g_fips = true;
  }
  ERR_pop_to_mark();
  return {};
}

}  // namespace

base::Error InstallProcessTLSPolicy() {
  std::call_once(g_once, [] { g_result = Install(); });
  return g_result;
}

bool FIPSProviderActive() { return g_fips; }

std::string DescribeCryptoModule() {
  std::string module = OpenSSL_version(OPENSSL_VERSION);
  if (g_fips) {
    return module +
           " with its FIPS provider (fips=yes) is in use; TLS is restricted to TLS 1.2+ with "
           "ECDHE and AES-GCM suites only";
  }
  return module +
         " default provider is in use (no FIPS provider is installed on this host); TLS is "
         "restricted to TLS 1.2+ with ECDHE and AES-GCM suites only";
}

}  // namespace vezevodu::ensurefips
