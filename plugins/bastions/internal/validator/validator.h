// Checks that the SSH daemon runs and that its configuration file allows key-based logins,
// and extracts what session synchronization needs: the ports, the denied users and the
// authorized keys file pattern.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "agent/common/base/error.h"
#include "agent/common/base/result.h"

namespace vezevodu::validator {

// The validation result.
struct SSHDConfig {
  // Every valid port of a "port" line; {22} when none was given.
  std::set<int64_t> ports;
  // Every value of every "denyusers" line, lower-cased, double quotes removed.
  std::set<std::string> deny_users;
  // The value of the last "authorizedkeysfile" line, lower-cased, double quotes removed;
  // ".ssh/authorized_keys" when none was given.
  std::string authorized_keys_file;
};

// What the parse of the configuration file collects, before defaults are applied.
struct ParsedSSHDConfig {
  std::set<int64_t> ports;
  std::set<std::string> deny_users;
  std::string authorized_keys_file;
  std::string password_authentication;
  std::string pubkey_authentication;
};

// The shared error "invalid length": a line that must have one value has several.
// Compare by identity.
const base::Error& ErrInvalidLength();

// The workflow's check: the daemon must run ("SSHD Server is not running, failed
// validation" otherwise, without reading the file), then ValidateSSHDConfig. Failures are
// logged with the error's text as the message.
base::Result<SSHDConfig> ValidateSSHDHelper();

// Reads "/etc/ssh/sshd_config" (base::GetHostPaths()), lower-cases it, parses and
// completes it with the defaults. Include lines are not followed; lines after a Match
// line count as global.
base::Result<SSHDConfig> ValidateSSHDConfig();

// True when the service "sshd.service" runs (helper::IsActiveService).
bool IsSSHDServiceRunning();

// ---- Used inside the module; declared here for tests. ----

// Parses lower-cased configuration content by the keyword table of the .cc file; the
// first failing line ends the parse. Error for empty content: "empty SSHD config file
// content".
base::Result<ParsedSSHDConfig> parseSSHDConfigFile(const std::string& content);

// The one value of a line (`fields` with the keyword first), checked against `allowed`
// when it is not empty. Errors: the helper::VerifyFieldHelper error (logged "Error in
// verify fields"), or ErrInvalidLength() when the count is not one (logged "Unexpected
// length for value").
base::Result<std::string> getSingleValue(const std::string& keyword,
                                         const std::vector<std::string>& fields,
                                         const std::vector<std::string>& allowed);

// Applies the defaults: ports {22} when none, ".ssh/authorized_keys" when no pattern.
base::Result<SSHDConfig> validateConfigValues(const ParsedSSHDConfig& parsed);

}  // namespace vezevodu::validator
