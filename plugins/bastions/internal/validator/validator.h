// Checks that the SSH daemon runs and that its configuration file allows key-based logins,
// and extracts what session synchronization needs: the ports, the denied users and where the
// daemon reads each user's authorized keys. A failed check refuses grants only: as long as
// the key files are known, ended sessions' keys are still removed.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "plugins/bastions/internal/validator/authorized_keys_files.h"

namespace vezevodu::validator {

// The validation result.
struct SSHDConfig {
  // Every valid port of a "port" line; {22} when none was given.
  std::set<int64_t> ports;
  // Every value of every "denyusers" line, lower-cased, double quotes removed.
  std::set<std::string> deny_users;
  // The AuthorizedKeysFile setting with its Match blocks, as the file writes it (not
  // lower-cased).
  AuthorizedKeysFiles authorized_keys_file;
  // Why no key may be granted: the daemon does not run, or a setting was refused (the
  // failure that ended the parse). Ports and deny users are then empty. The key files are
  // known all the same, so removals go on. No error: grants may go on too.
  base::Error grant_refusal;
};

// What the parse of the configuration file collects, before defaults are applied.
struct ParsedSSHDConfig {
  std::set<int64_t> ports;
  std::set<std::string> deny_users;
  AuthorizedKeysFiles authorized_keys_file;
  std::string password_authentication;
  std::string pubkey_authentication;
};

// The shared error "invalid length": a line that must have one value has several.
// Compare by identity.
const base::Error& ErrInvalidLength();

// The workflow's check: ValidateSSHDConfig, and the daemon must run; when it does not, the
// result's grant refusal is "SSHD Server is not running, failed validation" (the file is
// read all the same, for the removals). Failures and refusals are logged with the error's
// text as the message.
base::Result<SSHDConfig> ValidateSSHDHelper();

// Reads "/etc/ssh/sshd_config" (base::GetHostPaths()). The AuthorizedKeysFile setting is
// read from the content as it stands (see parseAuthorizedKeysFiles); everything else from
// the content lower-cased, by parseSSHDConfigFile, and completed with the defaults.
// Include lines are not followed; lines after a Match line count as global, but for the
// AuthorizedKeysFile setting. Fails only when the key files cannot be known: the file
// cannot be read, is empty, or has an AuthorizedKeysFile line that the daemon refuses. A
// refused setting becomes the result's grant refusal. Failures and refusals are logged
// "Error parsing SSHD Config File" with "error".
base::Result<SSHDConfig> ValidateSSHDConfig();

// True when the service "sshd.service" runs (helper::IsActiveService).
bool IsSSHDServiceRunning();

// ---- Used inside the module; declared here for tests. ----

// Parses lower-cased configuration content by the keyword table of the .cc file; the
// first failing line ends the parse. Error for empty content: "empty SSHD config file
// content". AuthorizedKeysFile lines are not read here (see parseAuthorizedKeysFiles).
base::Result<ParsedSSHDConfig> parseSSHDConfigFile(const std::string& content);

// The one value of a line (`fields` with the keyword first), checked against `allowed`
// when it is not empty. Errors: the helper::VerifyFieldHelper error (logged "Error in
// verify fields"), or ErrInvalidLength() when the count is not one (logged "Unexpected
// length for value").
base::Result<std::string> getSingleValue(const std::string& keyword,
                                         const std::vector<std::string>& fields,
                                         const std::vector<std::string>& allowed);

// Applies the defaults: ports {22} when none; logs the default key files when no line
// outside Match blocks sets them.
base::Result<SSHDConfig> validateConfigValues(const ParsedSSHDConfig& parsed);

}  // namespace vezevodu::validator
