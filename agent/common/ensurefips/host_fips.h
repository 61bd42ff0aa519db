// What the host says about FIPS mode: the kernel's FIPS flag, and the `fips` provider that
// the host's OpenSSL configuration lists and activates.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"

namespace vezevodu::ensurefips {

inline constexpr std::string_view kKernelFIPSFlagPath = "/proc/sys/crypto/fips_enabled";
// The name OpenSSL gives its FIPS provider, in configurations and in the provider store.
inline constexpr std::string_view kFIPSProviderName = "fips";

// Where the host's FIPS settings are read. The defaults are the host's own; tests point them
// at fixtures.
struct HostFIPSPaths {
  std::string kernel_flag = std::string(kKernelFIPSFlagPath);
  // The host's OpenSSL configuration file; empty: OpenSSL's own choice, which is
  // $OPENSSL_CONF, else openssl.cnf in OpenSSL's directory.
  std::string openssl_config;
};

struct HostFIPSSettings {
  // The kernel's flag reads 1.
  bool kernel_fips = false;
  // The OpenSSL configuration file looked at, and whether it exists (a missing file
  // configures nothing, as for OpenSSL itself).
  std::string openssl_config;
  bool openssl_config_exists = false;
  // The section of that configuration which configures the `fips` provider ("" when the
  // configuration lists no such provider), whether the section exists, and whether it
  // activates the provider.
  std::string fips_section;
  bool fips_section_exists = false;
  bool fips_activated = false;
  // The commands of that section as OpenSSL read them (name, value), in order: the module
  // configuration (module MAC, install status, ...) and any module path.
  std::vector<std::pair<std::string, std::string>> fips_commands;

  // The host is in FIPS mode: the kernel says so, or the configuration activates the `fips`
  // provider (or lists it under a section it does not have: a broken FIPS set-up still
  // asks for FIPS mode).
  bool FIPSMode() const;
  // Why the host is in FIPS mode, in words ("" when it is not).
  std::string Reason() const;
};

// The kernel flag's text: "1" is on and "0" off, with or without a line feed. Anything
// else is the error "unexpected content %q".
base::Result<bool> ParseKernelFIPSFlag(std::string_view text);

// Reads the kernel flag (a missing file, as on kernels without the crypto API's sysctl
// entries, is off) and the OpenSSL configuration, following its .include directives
// as OpenSSL does. Errors: the flag file cannot be read or holds something else than 0 or
// 1; the configuration exists but cannot be read or parsed. Whoever asks fails closed on
// them: it cannot tell whether the host requires FIPS mode.
base::Result<HostFIPSSettings> ReadHostFIPSSettings(const HostFIPSPaths& paths = {});

// `text` written as one value of an OpenSSL configuration file: every character except
// letters and digits is escaped, so that quotes, "#", "$" and blanks stay literal.
std::string EscapeConfigValue(std::string_view text);

}  // namespace vezevodu::ensurefips
