/*
 * Resolves region names against tables that start as copies of the built-in ones and grow as
 * schemas are found. StringToRegion tries keys, then identifiers, and on a miss walks the file,
 * the environment and the metadata service. Each source decodes JSON into a Schema, validates and
 * lower-cases it, adds it to the tables and compares it with the wanted text. Public functions
 * that touch the tables take g_mu, and the helpers that use them expect it to be held already.
 */
#include "sdk/common/regions.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <map>
#include <mutex>
#include <vector>

#include "core/base/fd.h"
#include "core/base/text.h"
#include "sdk/common/imds.h"
#include "sdk/common/json.h"
#include "sdk/common/region_tables.h"
#include "sdk/common/sdk_logger.h"

namespace vezevodu::common {

namespace {

constexpr auto kRegionInfoTimeout = std::chrono::seconds(10);
constexpr size_t kMaxRegionsFileSize = 1 << 20;

// The schema keys, in the order they are checked.
constexpr std::array<std::string_view, 4> kSchemaKeys = {"regionIdentifier", "realmKey",
                                                         "realmDomainComponent", "regionKey"};

using Schema = std::map<std::string, std::string>;

// The maps are copies, so learned regions do not alter the built-in tables and a reset can start
// from them again.
struct Tables {
  std::map<std::string, std::string> region_keys = BuiltInRegionKeys();
  std::map<std::string, std::string> region_realms = BuiltInRegionRealms();
  std::map<std::string, std::string> realm_domains = BuiltInRealmDomains();
  // A set flag means that the source may still be consulted; the lookup functions below clear it.
  bool check_config_file = true;
  bool check_env = true;
  bool check_instance_metadata = false;
  RegionInfoFetcher fetcher;
  std::optional<std::string> home_for_testing;
};

// Kept outside Tables so that a reset can assign a whole new Tables while the lock is held. It is
// not recursive: code that runs under it must not call a public function that locks again.
std::mutex g_mu;
Tables& T() {
  static Tables* t = new Tables();  // lives for the whole process
  return *t;
}

// Needs g_mu held. Goes from region to realm to domain; a miss at either step ends at the default
// realm, as for "zqa", which has no realm row.
std::string SecondLevelDomainLocked(const Region& region) {
  Tables& t = T();
  if (auto realm = t.region_realms.find(region); realm != t.region_realms.end()) {
    if (auto domain = t.realm_domains.find(realm->second); domain != t.realm_domains.end()) {
      return domain->second;
    }
  }
  Debugf("cannot find realm for region : {}, return default realm value.", region);
  // at() finds its row because the built-in tables supply it and learning only adds or overwrites
  // rows.
  return t.realm_domains.at(std::string(kDefaultRealm));
}

// Checks the four keys in order and lower-cases each value that passes.
bool CheckSchemaItems(Schema& schema) {
  for (std::string_view key : kSchemaKeys) {
    auto it = schema.find(std::string(key));
    if (it == schema.end()) {
      Debugln("Region metadata schema {} is not provided, please update the content", key);
      return false;
    }
    if (it->second.empty()) {
      Debugln("Region metadata schema {} is provided,but content is empty.", key);
      return false;
    }
    // Table lookups use lower-case text, so the stored values must be lower case too. The change
    // is made in the caller's schema.
    it->second = base::ToLowerASCII(it->second);
  }
  return true;
}

// Call only after CheckSchemaItems has passed: at() throws when a key is missing.
void AddRegionSchema(const Schema& schema) {
  Tables& t = T();
  const std::string& id = schema.at("regionIdentifier");
  // A known identifier keeps its present key, realm and domain, so a schema cannot redefine a
  // built-in region.
  if (t.region_realms.count(id) != 0) {
    Debugln("Region {} has already been added, no need to add again.", id);
    return;
  }
  t.region_keys[schema.at("regionKey")] = id;
  // Realms are shared, so for a new region this also sets the domain of regions already in the
  // same realm.
  t.realm_domains[schema.at("realmKey")] = schema.at("realmDomainComponent");
  t.region_realms[id] = schema.at("realmKey");
}

// True (and `r` rewritten) when the schema names `r` by key or identifier.
bool Matches(const Schema& schema, std::string& r) {
  if (schema.at("regionKey") == r || schema.at("regionIdentifier") == r) {
    r = schema.at("regionIdentifier");
    return true;
  }
  return false;
}

// A JSON object of texts as a schema; false when it is not one.
bool ToSchema(const nlohmann::ordered_json& j, Schema& out, std::string& why) {
  // A JSON null leaves the schema empty, and CheckSchemaItems then rejects it for the missing
  // identifier.
  if (j.is_null()) return true;
  if (!j.is_object()) {
    why = fmt::format("cannot unmarshal {} into an object of texts", JSONKind(j));
    return false;
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Null becomes an empty text, which fails the later check only if the key is one of the four
    // required ones; other keys are ignored.
    if (it.value().is_null()) {
      out[it.key()] = "";
    } else if (it.value().is_string()) {
      out[it.key()] = it.value().get<std::string>();
    } else {
      why = fmt::format("cannot unmarshal {} into the text value of {}", JSONKind(it.value()),
                        base::Quote(it.key()));
      return false;
    }
  }
  return true;
}

// Prefers the test override, then the user database, then HOME and USERPROFILE. With none of them
// the result is empty and the regions path starts at "/".
std::string HomeDirectory() {
  if (T().home_for_testing) return *T().home_for_testing;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    // pw_dir points into buf, so the text is copied into the returned string before buf goes away.
    return found->pw_dir;
  }
  if (auto home = ProcessEnv("HOME"); home && !home->empty()) return *home;
  return ProcessEnv("USERPROFILE").value_or("");
}

// Returns true only when an entry names `r`, which then holds the identifier. Entries for other
// regions are learned as well, so later lookups find them in the tables.
bool SetRegionMetadataFromCfgFile(std::string& r) {
  Tables& t = T();
  if (!t.check_config_file) {
    Debugln("metadata region config file had already been checked, no need to check again.");
    return false;
  }
  // Cleared before the read, so a missing or malformed file is not tried again in this process.
  t.check_config_file = false;
  const std::string path =
      fmt::format("{}/{}/{}", HomeDirectory(), kRegionsConfigDir, kRegionsConfigFile);
  auto content = base::ReadFileToString(path, kMaxRegionsFileSize);
  if (!content.ok()) {
    Debugln("No Region Metadata Config File provided.");
    return false;
  }
  Debugln("Raw content of region metadata config file content:", *content);
  auto decoded = DecodeJSON(*content);
  std::vector<Schema> schemas;
  std::string why;
  if (decoded.ok() && !decoded->is_array() && !decoded->is_null()) {
    why = fmt::format("cannot unmarshal {} into a list of region schemas", JSONKind(*decoded));
  } else if (decoded.ok() && decoded->is_array()) {
    for (const auto& e : *decoded) {
      Schema s;
      // One entry of the wrong type rejects the whole file, since nothing is added until all
      // entries have converted.
      if (!ToSchema(e, s, why)) break;
      schemas.push_back(std::move(s));
    }
  }
  if (!decoded.ok() || !why.empty()) {
    Debugln("Can't unmarshal config file, the error info is",
            decoded.ok() ? why : decoded.error().Text());
    return false;
  }
  bool resolved = false;
  for (Schema& s : schemas) {
    // An entry with a missing or empty item is skipped on its own, unlike one of the wrong type.
    if (!CheckSchemaItems(s)) continue;
    AddRegionSchema(s);
    // The loop goes on after a match so that the remaining entries are learned too.
    if (Matches(s, r)) resolved = true;
  }
  return resolved;
}

// Handles a single schema object, not a list. A valid schema for another region is learned, but
// the result is false and the search moves on.
bool SetRegionMetadataFromEnvVar(std::string& r) {
  Tables& t = T();
  if (!t.check_env) {
    Debugln("metadata region env variable had already been checked, no need to check again.");
    return false;
  }
  t.check_env = false;
  auto value = ProcessEnv(kRegionMetadataEnv);
  if (!value) {
    Debugln("The Region Metadata Schema wasn't set in env variable - ZEQ_REGION_METADATA.");
    return false;
  }
  Debugln("Raw content of region metadata env var:", *value);
  auto decoded = DecodeJSON(*value);
  Schema s;
  std::string why;
  if (!decoded.ok() || !ToSchema(*decoded, s, why)) {
    Debugln("Can't unmarshal env var, the error info is",
            decoded.ok() ? why : decoded.error().Text());
    return false;
  }
  if (!CheckSchemaItems(s)) return false;
  AddRegionSchema(s);
  return Matches(s, r);
}

// Unlike the other two sources, true here means that a valid schema arrived, not that it names
// `r`.
bool SetRegionFromInstanceMetadataService(std::string& r) {
  Tables& t = T();
  if (!t.check_instance_metadata) {
    Debugln(
        "check from IMDS is disabled or IMDS had already been successfully visited, no need to "
        "check again.");
    return false;
  }
  // Runs with g_mu held, so other region lookups wait for the fetch, and a fetcher that calls
  // StringToRegion would deadlock.
  auto body = t.fetcher ? t.fetcher() : GetRegionInfoFromInstanceMetadataServiceProd();
  if (!body.ok()) {
    Debugf("Failed to get instance metadata. Error: {}", body.error());
    return false;
  }
  // A failed fetch returns above with the flag still set, so the next unlisted region tries again.
  // Once a body has arrived there is no second fetch, even if its content proves unusable.
  t.check_instance_metadata = false;
  auto decoded = DecodeJSON(*body);
  Schema s;
  std::string why;
  if (!decoded.ok() || !ToSchema(*decoded, s, why)) {
    Debugf("Failed to unmarshal the response content: {} \nError: {}", *body,
           decoded.ok() ? why : decoded.error().Text());
    return false;
  }
  if (!CheckSchemaItems(s)) {
    Debugln("Region information is not valid.");
    return false;
  }
  AddRegionSchema(s);
  // Rewrites `r` only if the instance's own region is the one asked for.
  Matches(s, r);
  return true;
}

// Stops at the first source that names `r`. If the file does, the environment is not read and
// stays available for a later unlisted region.
std::string CheckAndAddRegionMetadata(std::string r) {
  if (SetRegionMetadataFromCfgFile(r)) return r;
  if (SetRegionMetadataFromEnvVar(r)) return r;
  SetRegionFromInstanceMetadataService(r);
  return r;
}

std::string ReplaceFirst(std::string s, std::string_view what, std::string_view with) {
  if (size_t at = s.find(what); at != std::string::npos) s.replace(at, what.size(), with);
  return s;
}

}  // namespace

Region StringToRegion(std::string_view text) {
  std::lock_guard lock(g_mu);
  Tables& t = T();
  const std::string lower = base::ToLowerASCII(text);
  // Keys come first: "APT" becomes "apt" and gives "novaris-aldport-1".
  if (auto it = t.region_keys.find(lower); it != t.region_keys.end()) return it->second;
  // Accepts a full identifier, including regions that have no short key.
  if (t.region_realms.count(lower) != 0) return lower;
  Debugf(
      "region named: {}, is not recognized from hard-coded region list, will check Region "
      "metadata info",
      text);
  return CheckAndAddRegionMetadata(std::string(text));
}

std::string SecondLevelDomain(const Region& region) {
  std::lock_guard lock(g_mu);
  return SecondLevelDomainLocked(region);
}

// Expects an identifier, not a short key. "svc" in "novaris-gov-quarry-1" gives
// "svc.novaris-gov-quarry-1.tovrikgovcloud.com". SecondLevelDomain takes the lock, so the caller
// must not hold it.
std::string Endpoint(const Region& region, std::string_view service) {
  return fmt::format("{}.{}.{}", service, region, SecondLevelDomain(region));
}

std::string EndpointForTemplate(const Region& region, std::string_view service,
                                std::string_view endpoint_template) {
  if (endpoint_template.empty()) return Endpoint(region, service);
  // A placeholder that the template lacks is simply skipped. With "svc" and "novaris-aldport-1",
  // "{serviceEndpointPrefix}.{region}.x.{secondLevelDomain}" becomes
  // "svc.novaris-aldport-1.x.tovrikcloud.com".
  std::string out =
      ReplaceFirst(std::string(endpoint_template), "{serviceEndpointPrefix}", service);
  out = ReplaceFirst(std::move(out), "{region}", region);
  return ReplaceFirst(std::move(out), "{secondLevelDomain}", SecondLevelDomain(region));
}

void EnableInstanceMetadataServiceRegionLookup() {
  std::lock_guard lock(g_mu);
  // Calling this again after a successful fetch permits one more.
  T().check_instance_metadata = true;
}

void SetRegionInfoFetcher(RegionInfoFetcher fetcher) {
  std::lock_guard lock(g_mu);
  T().fetcher = std::move(fetcher);
}

base::Result<std::string> GetRegionInfoFromInstanceMetadataServiceProd(
    std::shared_ptr<HTTPRequestDispatcher> dispatcher) {
  if (!dispatcher) dispatcher = NewInstanceMetadataDispatcher(kRegionInfoTimeout);
  const std::string url = InstanceMetadataV2Base() + std::string(kRegionInfoPath);
  HTTPRequest request;
  request.method = "GET";
  auto parsed = ParseURL(url);
  if (!parsed.ok())
    return base::Errorf("Failed to call instance metadata service. Error: {}", parsed.error());
  request.url = *parsed;
  request.header.Set("Authorization", std::string(kInstanceMetadataAuthorization));
  request.options.bypass_proxy = true;
  request.options.timeout = kRegionInfoTimeout;
  auto sent = dispatcher->Do(request);
  if (!sent.ok() || !*sent) {
    return base::Errorf("Failed to call instance metadata service. Error: {}", sent.error());
  }
  ResponsePtr response = *sent;
  // A response without a body reads as empty text.
  base::Result<std::string> body =
      response->body ? response->body->ReadAll() : base::Result<std::string>(std::string());
  // Closed before the checks below, so the early error returns cannot leave the body open.
  CloseBodyIfValid(response);
  if (!body.ok()) {
    return base::Errorf("Failed to get region information from response body. Error: {}",
                        body.error());
  }
  // Checked after the read so that the error can carry the body. Only 200 is accepted; even 204 is
  // an error.
  if (response->status_code != 200) {
    const std::string status =
        response->status.empty() ? StatusLine(response->status_code) : response->status;
    return base::Errorf("HTTP Get failed: URL: {}, Status: {}, Message: {}", url, status, *body);
  }
  return body;
}

void ResetRegionsForTesting() {
  std::lock_guard lock(g_mu);
  // Saved across the reset, because assigning a new Tables would drop the home directory that a
  // test has set.
  std::optional<std::string> home = T().home_for_testing;
  T() = Tables();
  T().home_for_testing = std::move(home);
}

void SetHomeDirectoryForTesting(std::optional<std::string> home) {
  std::lock_guard lock(g_mu);
  T().home_for_testing = std::move(home);
}

}  // namespace vezevodu::common
