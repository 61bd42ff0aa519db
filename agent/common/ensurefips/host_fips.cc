#include "agent/common/ensurefips/host_fips.h"

#include <fcntl.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/base/text.h"
#include "core/opensslutil/opensslutil.h"

namespace vezevodu::ensurefips {

namespace {

// The kernel flag is "0\n" or "1\n"; anything longer is not the flag.
constexpr size_t kKernelFlagReadLimit = 16;

// Names of OpenSSL's configuration: the default section's key naming the initialisation
// section, the module that loads providers, and the provider commands looked at.
constexpr const char* kInitKey = "openssl_conf";
constexpr std::string_view kProvidersModule = "providers";
constexpr std::string_view kIdentityCommand = "identity";
constexpr std::string_view kActivateCommand = "activate";

// OpenSSL allows "1.name" in a section for a second entry of the same name.
std::string_view SkipDot(std::string_view name) {
  const size_t dot = name.find('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// The module an initialisation entry names: the part before its last dot.
std::string_view ModuleName(std::string_view key) {
  const size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(0, dot);
}

base::Result<bool> ReadKernelFlag(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return false;
    return base::PosixError("open " + path, err);
  }
  char buf[kKernelFlagReadLimit];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (n < 0) return base::PosixError("read " + path, err);
  base::Result<bool> on = ParseKernelFIPSFlag(std::string_view(buf, static_cast<size_t>(n)));
  if (!on.ok()) return base::Wrapf(on.error(), "{}: {}", path, on.error());
  return on;
}

// Looks through the providers the configuration's initialisation section loads for the one
// named `fips` (by its entry's name, or by the identity its section gives it).
void FindFIPSProvider(const CONF* conf, HostFIPSSettings& s) {
  ERR_set_mark();  // absent keys and sections leave errors behind
  const char* init = NCONF_get_string(conf, nullptr, kInitKey);
  STACK_OF(CONF_VALUE)* init_values = init != nullptr ? NCONF_get_section(conf, init) : nullptr;
  for (int i = 0; i < sk_CONF_VALUE_num(init_values); ++i) {
    const CONF_VALUE* module = sk_CONF_VALUE_value(init_values, i);
    if (ModuleName(module->name) != kProvidersModule) continue;
    STACK_OF(CONF_VALUE)* providers = NCONF_get_section(conf, module->value);
    for (int j = 0; j < sk_CONF_VALUE_num(providers); ++j) {
      const CONF_VALUE* entry = sk_CONF_VALUE_value(providers, j);
      std::string_view name = SkipDot(entry->name);
      STACK_OF(CONF_VALUE)* commands = NCONF_get_section(conf, entry->value);
      bool activate = false;
      std::vector<std::pair<std::string, std::string>> values;
      for (int k = 0; k < sk_CONF_VALUE_num(commands); ++k) {
        const CONF_VALUE* command = sk_CONF_VALUE_value(commands, k);
        const std::string_view key = SkipDot(command->name);
        if (key == kIdentityCommand) name = command->value;
        // OpenSSL 3.0 activates a provider whose section has the command at all,
        // whatever its value.
        if (key == kActivateCommand) activate = true;
        values.emplace_back(command->name, command->value);
      }
      if (name != kFIPSProviderName) continue;
      s.fips_section = entry->value;
      s.fips_section_exists = commands != nullptr;
      s.fips_activated = activate;
      s.fips_commands = std::move(values);
      ERR_pop_to_mark();
      return;
    }
  }
  ERR_pop_to_mark();
}

}  // namespace

bool HostFIPSSettings::FIPSMode() const {
  return kernel_fips || fips_activated || (!fips_section.empty() && !fips_section_exists);
}

std::string HostFIPSSettings::Reason() const {
  if (kernel_fips) return fmt::format("the kernel's {} reads 1", kKernelFIPSFlagPath);
  if (fips_activated) {
    return fmt::format("the host's OpenSSL configuration {} activates the {} provider",
                       base::Quote(openssl_config), kFIPSProviderName);
  }
  if (!fips_section.empty() && !fips_section_exists) {
    return fmt::format("the host's OpenSSL configuration {} lists the {} provider",
                       base::Quote(openssl_config), kFIPSProviderName);
  }
  return "";
}

base::Result<bool> ParseKernelFIPSFlag(std::string_view text) {
  std::string_view t = text;
  if (t.ends_with('\n')) t.remove_suffix(1);
  if (t == "1") return true;
  if (t == "0") return false;
  return base::Errorf("unexpected content {}", base::Quote(text));
}

base::Result<HostFIPSSettings> ReadHostFIPSSettings(const HostFIPSPaths& paths) {
  HostFIPSSettings s;
  base::Result<bool> kernel = ReadKernelFlag(paths.kernel_flag);
  if (!kernel.ok()) {
    return base::Wrapf(kernel.error(), "reading the kernel's FIPS flag: {}", kernel.error());
  }
  s.kernel_fips = *kernel;

  if (paths.openssl_config.empty()) {
    opensslutil::OpenSSLPtr<char> def(CONF_get1_default_config_file());
    if (def) s.openssl_config = def.get();
  } else {
    s.openssl_config = paths.openssl_config;
  }
  if (s.openssl_config.empty()) return s;
  struct stat st;
  if (::stat(s.openssl_config.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return s;
    const base::Error why = base::PosixError("stat " + s.openssl_config, err);
    return base::Wrapf(why, "reading the host's OpenSSL configuration: {}", why);
  }
  s.openssl_config_exists = true;

  ERR_set_mark();
  opensslutil::ConfPtr conf(NCONF_new_ex(nullptr, nullptr));
  long line = 0;
  if (!conf || NCONF_load(conf.get(), s.openssl_config.c_str(), &line) <= 0) {
    const std::string why = opensslutil::ErrorReasonsText();
    ERR_pop_to_mark();
    return base::Errorf("reading the host's OpenSSL configuration {} (line {}): {}",
                        base::Quote(s.openssl_config), line, why);
  }
  ERR_pop_to_mark();
  FindFIPSProvider(conf.get(), s);
  return s;
}

std::string EscapeConfigValue(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace vezevodu::ensurefips
