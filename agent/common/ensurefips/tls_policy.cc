#include "agent/common/ensurefips/tls_policy.h"

#include <openssl/conf.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <mutex>

#include "core/opensslutil/opensslutil.h"

namespace vezevodu::ensurefips {

// TLS 1.2 suites: ECDHE key exchange with AES-GCM only; TLS 1.3: the AES-GCM suites only.
// The security level stays at OpenSSL's default (2 on Debian: RSA keys of 2048 bits or
// more).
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

// In FIPS mode the policy's initialisation section also configures the providers: `base`
// activated, and `fips` with the host's module configuration (the section's commands are
// appended), activated afterwards by InstallProcessTLSPolicy itself, where the reason of a
// failure stays visible.
constexpr std::string_view kFIPSModeProviders = R"(
[vezevodu_init]
providers = vezevodu_providers

[vezevodu_providers]
base = vezevodu_base
fips = vezevodu_fips

[vezevodu_base]
activate = 1

[vezevodu_fips]
)";
// Commands of the host's section that are not carried over: activation is done separately.
constexpr std::string_view kActivateCommand = "activate";
constexpr std::string_view kSoftLoadCommand = "soft_load";
constexpr std::string_view kBaseProviderName = "base";
// The algorithm whose provider names the module in use.
constexpr const char* kWitnessDigest = "SHA256";
constexpr std::string_view kTLSPolicyWords =
    "TLS is restricted to TLS 1.2+ with ECDHE and AES-GCM suites only";

std::once_flag g_once;
base::Error g_result;
bool g_fips = false;
std::string g_module;  // "<provider name> <version>" of the module in use

// The name and version a provider gives itself, e.g. "OpenSSL FIPS Provider 3.0.20".
std::string ProviderWords(const OSSL_PROVIDER* prov) {
  const char* name = nullptr;
  const char* version = nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_ptr(OSSL_PROV_PARAM_NAME, const_cast<char**>(&name), 0),
      OSSL_PARAM_construct_utf8_ptr(OSSL_PROV_PARAM_VERSION, const_cast<char**>(&version), 0),
      OSSL_PARAM_construct_end()};
  std::string out = OSSL_PROVIDER_get0_name(prov);
  if (OSSL_PROVIDER_get_params(const_cast<OSSL_PROVIDER*>(prov), params) == 1 && name != nullptr) {
    out = name;
    if (version != nullptr) out += std::string(" ") + version;
  }
  return out;
}

// The provider that serves the default property query, found through a real fetch.
base::Result<const OSSL_PROVIDER*> ServingProvider() {
  EVP_MD* md = EVP_MD_fetch(nullptr, kWitnessDigest, nullptr);
  if (md == nullptr) {
    return base::Errorf("no provider serves {}: {}", kWitnessDigest,
                        opensslutil::ErrorReasonsText());
  }
  const OSSL_PROVIDER* prov = EVP_MD_get0_provider(md);
  EVP_MD_free(md);
  return prov;
}

base::Error LoadConfig(const std::string& text) {
  CONF* conf = NCONF_new_ex(nullptr, nullptr);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  long line = 0;
  base::Error err;
  if (conf == nullptr || bio == nullptr || NCONF_load_bio(conf, bio, &line) <= 0) {
    err =
        base::Errorf("reading the TLS policy (line {}): {}", line, opensslutil::ErrorReasonsText());
  } else if (CONF_modules_load(conf, nullptr, 0) <= 0) {
    err = base::Errorf("loading the TLS policy: {}", opensslutil::ErrorReasonsText());
  }
  BIO_free(bio);
  NCONF_free(conf);
  return err;
}

// FIPS mode: both providers active, fips=yes the default, and the FIPS provider really the
// one that answers a fetch.
base::Error CheckFIPSProviders() {
  const std::string fips(kFIPSProviderName);
  // Loaded for the life of the process; the configuration gave it the host's module
  // configuration.
  if (OSSL_PROVIDER_load(nullptr, fips.c_str()) == nullptr) {
    return base::Errorf("OpenSSL's {} provider could not be loaded and activated: {}", fips,
                        opensslutil::ErrorReasonsText());
  }
  if (OSSL_PROVIDER_available(nullptr, std::string(kBaseProviderName).c_str()) != 1) {
    return base::Errorf("OpenSSL's {} provider could not be activated: {}", kBaseProviderName,
                        opensslutil::ErrorReasonsText());
  }
  if (EVP_default_properties_enable_fips(nullptr, 1) != 1) {
    return base::Errorf("setting fips=yes: {}", opensslutil::ErrorReasonsText());
  }
  base::Result<const OSSL_PROVIDER*> prov = ServingProvider();
  if (!prov.ok()) return prov.error();
  if (OSSL_PROVIDER_get0_name(*prov) != fips) {
    return base::Errorf("{} comes from the {} provider, not the {} provider", kWitnessDigest,
                        OSSL_PROVIDER_get0_name(*prov), fips);
  }
  g_module = ProviderWords(*prov);
  return {};
}

base::Error Install(const HostFIPSPaths& paths) {
  // Keep the system's openssl.cnf out: its system_default would replace ours. The host's
  // FIPS settings are read from it below, and only its fips provider's section is taken
  // over.
  if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
    return base::Errorf("initialising OpenSSL: {}", opensslutil::ErrorReasonsText());
  }
  OPENSSL_load_builtin_modules();
  base::Result<HostFIPSSettings> host = ReadHostFIPSSettings(paths);
  if (!host.ok()) return host.error();
  const bool fips_mode = host->FIPSMode();
  if (fips_mode && !host->fips_section.empty() && !host->fips_section_exists) {
    return base::Errorf(
        "the host is in FIPS mode ({}), but its section {} of the {} provider is missing",
        host->Reason(), host->fips_section, kFIPSProviderName);
  }
  ERR_clear_error();
  base::Error err = LoadConfig(ProcessConfigText(*host));
  if (!err && fips_mode) err = CheckFIPSProviders();
  if (err) {
    if (!fips_mode) return err;
    return base::Wrapf(err, "the host is in FIPS mode ({}), but {}", host->Reason(), err);
  }
  if (fips_mode) {
    g_fips = true;
    return {};
  }
  base::Result<const OSSL_PROVIDER*> prov = ServingProvider();
  if (!prov.ok()) return prov.error();
  g_module = ProviderWords(*prov);
  return {};
}

}  // namespace

std::string ProcessConfigText(const HostFIPSSettings& s) {
  if (!s.FIPSMode()) return kTLSPolicyConfig;
  std::string text = kTLSPolicyConfig;
  text += kFIPSModeProviders;
  for (const auto& [name, value] : s.fips_commands) {
    const size_t dot = name.find('.');
    const std::string_view command =
        dot == std::string::npos ? std::string_view(name) : std::string_view(name).substr(dot + 1);
    if (command == kActivateCommand || command == kSoftLoadCommand) continue;
    text += name + " = " + EscapeConfigValue(value) + "\n";
  }
  return text;
}

base::Error InstallProcessTLSPolicy() {
  std::call_once(g_once, [] { g_result = Install(HostFIPSPaths{}); });
  return g_result;
}

bool FIPSProviderActive() { return g_fips; }

std::string DescribeCryptoModule() {
  std::string out = OpenSSL_version(OPENSSL_VERSION);
  if (!g_module.empty()) {
    out += g_fips ? " with its FIPS provider (" : " with its default provider (";
    out += g_module;
    out += g_fips ? ", fips=yes) is in use; " : ") is in use; ";
  } else {
    out += " is in use; ";
  }
  out += kTLSPolicyWords;
  return out;
}

}  // namespace vezevodu::ensurefips
