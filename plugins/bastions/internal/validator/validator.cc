/*
 * Turns the sshd configuration into the ports, denied users and key files that later steps need,
 * or into the reason why no key may be granted. The content is read in two ways: a lower-cased
 * copy goes line by line through a keyword table, while the key files are taken from the original
 * text, where case matters. Trouble with the key files fails the call; trouble with another
 * examined setting is carried inside a successful result as its grant refusal. ValidateSSHDHelper
 * puts the daemon check around this and lets a stopped daemon override what the file says.
 */
#include "plugins/bastions/internal/validator/validator.h"

#include <cctype>
#include <charconv>
#include <limits>

#include "core/base/host_paths.h"
#include "core/base/text.h"
#include "core/base/utf8.h"
#include "plugins/bastions/internal/fileutil/files.h"
#include "plugins/bastions/internal/helper/fields.h"
#include "plugins/bastions/internal/helper/service.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"

namespace vezevodu::validator {

namespace {

constexpr std::string_view kSSHDService = "sshd.service";
constexpr int64_t kDefaultPort = 22;

constexpr std::string_view kErrNotRunning = "SSHD Server is not running, failed validation";
constexpr std::string_view kErrEmptyContent = "empty SSHD config file content";

constexpr std::string_view kMsgValidatingSetup = "Validating the SSHD setup";
constexpr std::string_view kMsgCheckingService = "Checking whether the SSHD service is running";
constexpr std::string_view kMsgValidatingConfig = "Validating the SSHD config";
constexpr std::string_view kMsgParseFailed = "Error parsing SSHD Config File";
constexpr std::string_view kMsgInvalidPort = "Invalid port value set";
constexpr std::string_view kMsgVerifyFailed = "Error in verify fields";
constexpr std::string_view kMsgUnexpectedLength = "Unexpected length for value";
constexpr std::string_view kMsgDefaultPorts = "Ports unspecified, defaulting to 22";
constexpr std::string_view kMsgDefaultKeysFile = "Authorized Keys file unspecified, defaulting to ";

// What a keyword's values are read by, and where they go.
enum class Reader { kSingleValue, kFields };
// kNone is for settings that are checked against their allowed values but not kept.
enum class Target { kPort, kDenyUsers, kNone, kPubkey, kPassword };

// The keyword and the allowed values must be written in lower case, because they are compared with
// lower-cased text. The views point at string literals, which live as long as the program.
struct Keyword {
  std::string_view keyword;
  Reader reader;
  std::vector<std::string> allowed;  // empty: any value
  Target target;
  std::string_view failure;  // logged with "error" when reading the values fails
};

// The reader decides whether several values may share a line: "AddressFamily any inet" passes
// because kFields accepts any number of allowed words, while ListenAddress takes exactly one.
// AuthorizedKeysFile has no entry, since parseAuthorizedKeysFiles reads it from the content in its
// original case.
const std::vector<Keyword>& Keywords() {
  static const std::vector<Keyword> kKeywords = {
      {"port", Reader::kSingleValue, {}, Target::kPort, "Error obtaining Port value"},
      {"denyusers", Reader::kFields, {}, Target::kDenyUsers, "Error obtaining DenyUsers value"},
      {"addressfamily",
       Reader::kFields,
       {"any", "inet"},
       Target::kNone,
       "Error validating AddressFamily value"},
      {"listenaddress",
       Reader::kSingleValue,
       {"0.0.0.0"},
       Target::kNone,
       "Error validating ListenAddress value"},
      {"pubkeyauthentication",
       Reader::kSingleValue,
       {"yes"},
       Target::kPubkey,
       "Error validating PubkeyAuthentication value"},
      {"passwordauthentication",
       Reader::kSingleValue,
       {"yes", "no"},
       Target::kPassword,
       "Error validating PasswordAuthentication value"},
  };
  return kKeywords;
}

logger::Logger& Log() { return pluginlogger::Get(); }

// Fields separated by runs of white space (Unicode's: a no-break space separates too); none
// from leading or trailing white space.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  for (std::string_view f : base::SplitFieldsUnicode(line)) out.emplace_back(f);
  return out;
}

// A decimal integer with an optional sign.
base::Result<int64_t> ParseInteger(std::string_view text) {
  // The sign is taken off by hand because std::from_chars accepts no "+" at all and no "-" for an
  // unsigned type. A second sign stays in the digits, so "+-5" is invalid syntax.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // On overflow from_chars still moves its end pointer past all the digits. A long number with a
  // letter behind it is therefore invalid syntax, and one made of digits alone gets through to the
  // range check below.
  if (digits.empty() || end != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return base::Errorf("parsing \"{}\": invalid syntax", text);
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative range reaches one further: 9223372036854775808 is too large as it stands but
  // valid with a minus sign.
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0)) {
    return base::Errorf("parsing \"{}\": value out of range", text);
  }
  // The smallest value is returned as a constant, because its magnitude does not fit int64_t and
  // could not be converted first and negated afterwards.
  if (negative)
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                 : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

// Handles one examined line; an error ends the parse.
base::Error Apply(const Keyword& k, const std::vector<std::string>& fields, ParsedSSHDConfig& out) {
  const std::string keyword(k.keyword);
  std::vector<std::string> values;
  if (k.reader == Reader::kSingleValue) {
    base::Result<std::string> value = getSingleValue(keyword, fields, k.allowed);
    if (!value.ok()) {
      // getSingleValue has already logged the detail; this entry adds which setting was at fault.
      Log().Error(k.failure, "error", value.error());
      return value.error();
    }
    values.push_back(*value);
  } else {
    base::Result<std::vector<std::string>> all = helper::VerifyFieldHelper(fields, k.allowed);
    if (!all.ok()) {
      Log().Error(k.failure, "error", all.error());
      return all.error();
    }
    values = std::move(*all);
  }
  switch (k.target) {
    case Target::kPort: {
      base::Result<int64_t> port = ParseInteger(values.front());
      if (!port.ok()) {
        Log().Error(port.error().Text());
        return port.error();
      }
      // Zero and negative ports are logged and skipped without ending the parse. "Port -5"
      // followed by "Port 2200" gives {2200}; "Port 0" alone leaves the set empty, and the default
      // is filled in later.
      if (*port > 0) {
        out.ports.insert(*port);
      } else {
        Log().Error(kMsgInvalidPort, "port", *port);
      }
      break;
    }
    case Target::kDenyUsers:
      // Adds to what earlier lines gave, so several DenyUsers lines build one set and duplicates
      // collapse.
      out.deny_users.insert(values.begin(), values.end());
      break;
    case Target::kPubkey:
      out.pubkey_authentication = values.front();
      break;
    case Target::kPassword:
      out.password_authentication = values.front();
      break;
    case Target::kNone:
      break;
  }
  return {};
}

}  // namespace

const base::Error& ErrInvalidLength() {
  static const base::Error err = base::Error::New("invalid length");
  return err;
}

// The allowed values are checked before the count. "PubkeyAuthentication yes no" is thus reported
// as "no" not being allowed, while "PasswordAuthentication yes no" gets as far as the length
// error. The keyword parameter serves the log entries alone.
base::Result<std::string> getSingleValue(const std::string& keyword,
                                         const std::vector<std::string>& fields,
                                         const std::vector<std::string>& allowed) {
  base::Result<std::vector<std::string>> values = helper::VerifyFieldHelper(fields, allowed);
  if (!values.ok()) {
    Log().Error(kMsgVerifyFailed, "key", keyword, "error", values.error());
    return values.error();
  }
  if (values->size() != 1) {
    Log().Error(kMsgUnexpectedLength, "key", keyword, "length", values->size());
    return ErrInvalidLength();
  }
  return values->front();
}

base::Result<ParsedSSHDConfig> parseSSHDConfigFile(const std::string& content) {
  if (content.empty()) {
    base::Error err = base::Error::New(std::string(kErrEmptyContent));
    Log().Error(err.Text());
    return err;
  }
  ParsedSSHDConfig out;
  size_t start = 0;
  // The bound is inclusive, and start moves one past each line end. "Port 22" has 7 characters and
  // no line feed, so start becomes 8 and the loop ends; after a final line feed one more empty
  // line is seen and skipped.
  while (start <= content.size()) {
    size_t nl = content.find('\n', start);
    if (nl == std::string::npos) nl = content.size();
    const std::vector<std::string> fields =
        Fields(std::string_view(content).substr(start, nl - start));
    start = nl + 1;
    // Also protects fields.front() below.
    if (fields.empty()) continue;
    const std::string keyword = base::ToLowerUnicode(fields.front());
    // A line whose keyword is not in the table is passed over. That covers comments and Match
    // lines, which is why settings inside a Match block count as global here.
    for (const Keyword& k : Keywords()) {
      if (k.keyword != keyword) continue;
      // Whatever was collected so far is dropped with the error.
      if (base::Error err = Apply(k, fields, out)) return err;
      break;
    }
  }
  return out;
}

base::Result<SSHDConfig> validateConfigValues(const ParsedSSHDConfig& parsed) {
  SSHDConfig config{parsed.ports, parsed.deny_users, parsed.authorized_keys_file, {}};
  if (config.ports.empty()) {
    config.ports = {kDefaultPort};
    Log().Info(kMsgDefaultPorts);
  }
  // Logs and changes nothing: the files object stays without a global setting, and its own text
  // form supplies the defaults.
  if (config.authorized_keys_file.global().empty()) {
    std::string files;
    for (const std::string& f : DefaultAuthorizedKeysFiles())
      files += (files.empty() ? "" : " ") + f;
    Log().Info(kMsgDefaultKeysFile, "authorizedkeysfile", files);
  }
  return config;
}

bool IsSSHDServiceRunning() {
  Log().Info(kMsgCheckingService);
  return helper::IsActiveService(std::string(kSSHDService));
}

base::Result<SSHDConfig> ValidateSSHDConfig() {
  Log().Info(kMsgValidatingConfig);
  base::Result<std::string> content = fileutil::ReadFile(base::GetHostPaths().sshd_config);
  if (!content.ok()) {
    Log().Error(content.error().Text());
    return content.error();
  }
  // Keywords are the same in any case, values are not: user names, group names and paths
  // of the key files are read from the content as it stands.
  base::Result<ParsedSSHDConfig> parsed = parseSSHDConfigFile(base::ToLowerUnicode(*content));
  // Empty content is the one case where a parse error fails the call at once. parseSSHDConfigFile
  // refuses empty input, so parsed is sure to hold an error here.
  if (content->empty()) {
    Log().Error(kMsgParseFailed, "error", parsed.error());
    return parsed.error();
  }
  // Checked before the other parse result, so that an unreadable key files setting wins over a
  // refused one.
  base::Result<AuthorizedKeysFiles> files = parseAuthorizedKeysFiles(*content);
  if (!files.ok()) {
    Log().Error(kMsgParseFailed, "error", files.error());
    return files.error();
  }
  if (!parsed.ok()) {
    // A setting that only a grant needs (a listen address, an address family, ...) never
    // holds back a removal: the key files are known.
    Log().Error(kMsgParseFailed, "error", parsed.error());
    // Ports and denied users stay empty, and the defaults are not applied.
    SSHDConfig refused;
    refused.authorized_keys_file = std::move(*files);
    refused.grant_refusal = parsed.error();
    return refused;
  }
  // Has to happen before the defaults are applied, because validateConfigValues looks at the
  // global key files.
  parsed->authorized_keys_file = std::move(*files);
  return validateConfigValues(*parsed);
}

base::Result<SSHDConfig> ValidateSSHDHelper() {
  Log().Info(kMsgValidatingSetup);
  base::Error not_running;
  if (!IsSSHDServiceRunning()) {
    not_running = base::Error::New(std::string(kErrNotRunning));
    Log().Error(not_running.Text());
  }
  // Read even when the daemon does not run: a key left installed would let its holder in
  // as soon as the daemon starts again, so the removals need the key files.
  base::Result<SSHDConfig> config = ValidateSSHDConfig();
  if (!config.ok()) {
    Log().Error(config.error().Text());
    return config;
  }
  // A stopped daemon replaces a refusal that came from a setting. The ports and denied users are
  // cleared, so both kinds of refusal have the same shape for the caller.
  if (not_running) {
    config->ports.clear();
    config->deny_users.clear();
    config->grant_refusal = not_running;
  } else if (config->grant_refusal) {
    Log().Error(config->grant_refusal.Text());
  }
  return config;
}

}  // namespace vezevodu::validator
