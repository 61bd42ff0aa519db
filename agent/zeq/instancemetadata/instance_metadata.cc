/*
 * Obtains the instance document as raw bytes and decodes them into a record. Client::Get asks
 * BaseClient::Get for the bytes, which come from the configured file, from the cache, or from
 * Refresh, and Refresh calls Fetch once per service version until one succeeds. The bytes then go
 * through DecodeInstanceMetadata, whose helpers share one error slot and write straight into the
 * caller's record. The file path is shared by the whole process under a mutex, while the cache and
 * the record belong to one client and have no lock.
 */
#include "agent/zeq/instancemetadata/instance_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "agent/common/logger/logger.h"
#include "core/base/fd.h"
#include "core/base/text.h"
#include "sdk/common/imds.h"
#include "sdk/common/json.h"

namespace vezevodu::instancemetadata {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kAuthorizationHeader = "Authorization";

// Plain logger lines (the status one is also the error text).
constexpr char kNoResponseLine[] = "failed to get response from {}, err: {}";
constexpr char kFetchedLine[] = "fetched metadata from {} , status {}";
constexpr char kBadStatusLine[] = "failed to get metadata from {} , status {}";
constexpr char kNoFileLine[] = "metadata file doesn't exist, {}";
constexpr char kUnreadableFileLine[] = "failed to read instance metadata from file {}";

std::mutex g_file_mu;
// Allocated once and not deleted, so the string has no destructor run at process exit and late
// callers still find it. Callers hold g_file_mu while they use the reference.
std::string& FilePath() {
  static std::string* path = new std::string();
  return *path;
}

// The decoders below keep the first error and go on, as a JSON decoder filling a record does.
void Text(const Json& obj, std::string_view key, std::string& out, base::Error& first) {
  common::KeepFirst(first, common::DecodeString(common::FindMemberFold(obj, key), key, out));
}

// Decodes into a temporary optional so that `out` is written only when a value was delivered;
// otherwise the flag keeps its earlier value.
void Flag(const Json& obj, std::string_view key, bool& out, base::Error& first) {
  std::optional<bool> v;
  common::KeepFirst(first, common::DecodeBool(common::FindMemberFold(obj, key), key, v));
  if (v) out = *v;
}

// The same text as the client core's member decoders give.
base::Error KindError(const Json& value, std::string_view field, std::string_view type) {
  std::string kind = common::JSONKind(value);
  // Only numbers carry their text: a tag value of 1 gives "cannot unmarshal number 1 into field
  // freeformTags of type string", while an array gives just "array".
  if (value.is_number()) kind += " " + value.dump();
  return base::Errorf("cannot unmarshal {} into field {} of type {}", kind, field, type);
}

// Null leaves the list as it was, unlike null for the enclosing "agentConfig", which clears the
// whole object.
void DecodePluginsConfig(const Json* member, std::vector<PluginsConfig>& out, base::Error& first) {
  if (member == nullptr || member->is_null()) return;
  if (!member->is_array()) {
    common::KeepFirst(first, KindError(*member, "pluginsConfig", "[]PluginsConfig"));
    return;
  }
  // Built aside and moved in at the end, so new entries are not merged with old ones and an empty
  // array empties the list.
  std::vector<PluginsConfig> items;
  for (const Json& e : *member) {
    PluginsConfig p;
    if (e.is_object()) {
      Text(e, "name", p.Name, first);
      Text(e, "desiredState", p.DesiredState, first);
    } else if (!e.is_null()) {
      common::KeepFirst(first, KindError(e, "pluginsConfig", "PluginsConfig"));
    }
    // An entry is added even when the element was null or of the wrong kind, which keeps
    // positions: [null, 5, {"name":"a"}] yields three entries, the first two empty, and one error
    // for the 5.
    items.push_back(std::move(p));
  }
  out = std::move(items);
}

void DecodeAgentConfig(const Json* member, std::optional<AgentConfig>& out, base::Error& first) {
  if (member == nullptr) return;
  if (member->is_null()) {
    out.reset();
    return;
  }
  if (!member->is_object()) {
    common::KeepFirst(first, KindError(*member, "agentConfig", "AgentConfig"));
    return;
  }
  // Created only when absent. A fresh object here would reset the flags that a partial
  // "agentConfig" does not mention.
  if (!out) out.emplace();
  Flag(*member, "monitoringDisabled", out->MonitoringDisabled, first);
  Flag(*member, "managementDisabled", out->ManagementDisabled, first);
  Flag(*member, "allPluginsDisabled", out->AllPluginsDisabled, first);
  DecodePluginsConfig(common::FindMemberFold(*member, "pluginsConfig"), out->PluginsConfig, first);
}

// Follows the same rules as DecodeAgentConfig: missing keeps, null clears, a wrong kind reports
// and keeps, and an object updates just the members it names.
void DecodeRegionInfo(const Json* member, std::optional<RegionInfo>& out, base::Error& first) {
  if (member == nullptr) return;
  if (member->is_null()) {
    out.reset();
    return;
  }
  if (!member->is_object()) {
    common::KeepFirst(first, KindError(*member, "regionInfo", "RegionInfo"));
    return;
  }
  if (!out) out.emplace();
  Text(*member, "realmKey", out->RealmKey, first);
  Text(*member, "realmDomainComponent", out->RealmDomainComponent, first);
  Text(*member, "regionKey", out->RegionKey, first);
  Text(*member, "regionIdentifier", out->RegionIdentifier, first);
}

void DecodeTags(const Json* member, std::map<std::string, std::string>& out, base::Error& first) {
  if (member == nullptr) return;
  if (member->is_null()) {
    out.clear();
    return;
  }
  if (!member->is_object()) {
    common::KeepFirst(first, KindError(*member, "freeformTags", "map[string]string"));
    return;
  }
  // Merges into the existing map, so a tag that a later document omits stays until a null
  // "freeformTags" clears them all.
  for (auto it = member->begin(); it != member->end(); ++it) {
    if (it.value().is_string()) {
      out[it.key()] = it.value().get<std::string>();
    } else if (it.value().is_null()) {
      // A null tag value is stored as empty text and replaces an earlier value, whereas a value of
      // another wrong kind leaves the key as it was.
      out[it.key()] = "";
    } else {
      common::KeepFirst(first, KindError(it.value(), "freeformTags", "string"));
    }
  }
}

}  // namespace

base::Error DecodeInstanceMetadata(std::string_view document, InstanceMetadata& record) {
  base::Result<Json> doc = common::DecodeJSON(document);
  if (!doc.ok()) return doc.error();
  const Json& obj = *doc;
  // A document that is just null counts as success and changes nothing.
  if (obj.is_null()) return {};
  if (!obj.is_object()) {
    return base::Errorf("cannot unmarshal {} into value of type InstanceMetadata",
                        common::JSONKind(obj));
  }
  // Filled by the first mismatch below, so the order of these calls, not the order in the
  // document, decides which error is reported. When it is set, the well-formed members have still
  // been written to `record`.
  base::Error first;
  Text(obj, "availabilityDomain", record.AvailabilityDomain, first);
  Text(obj, "faultDomain", record.FaultDomain, first);
  Text(obj, "compartmentId", record.CompartmentID, first);
  Text(obj, "id", record.ID, first);
  Text(obj, "image", record.Image, first);
  Text(obj, "region", record.Region, first);
  Text(obj, "canonicalRegionName", record.CanonicalRegionName, first);
  Text(obj, "shape", record.Shape, first);
  Text(obj, "state", record.State, first);
  Text(obj, "instancePoolId", record.InstancePoolID, first);
  Text(obj, "dedicatedVmHostId", record.DedicatedVmHostId, first);
  Text(obj, "displayName", record.DisplayName, first);
  Text(obj, "hostname", record.HostName, first);
  DecodeAgentConfig(common::FindMemberFold(obj, "agentConfig"), record.AgentConfig, first);
  DecodeRegionInfo(common::FindMemberFold(obj, "regionInfo"), record.RegionInfo, first);
  DecodeTags(common::FindMemberFold(obj, "freeformTags"), record.FreeformTags, first);
  Text(obj, "zeqAdName", record.ZeqAdName, first);
  return first;
}

void SetMetadataFilePath(std::string path) {
  std::lock_guard lock(g_file_mu);
  FilePath() = std::move(path);
}

std::string MetadataFilePath() {
  std::lock_guard lock(g_file_mu);
  // Returns a copy made under the lock; a reference would be read after the lock is released.
  return FilePath();
}

BaseClient::BaseClient(base::Clock& clock, std::shared_ptr<common::HTTPRequestDispatcher> transport)
    : clock_(&clock),
      expiry_time_(clock.Now()),
      http_client_(common::NewInstanceMetadataDispatcher(kRequestTimeout, std::move(transport))) {}

MetadataBytes BaseClient::Get() {
  // The path is looked up on each call, so setting a file also redirects clients that already
  // exist.
  if (std::string path = MetadataFilePath(); !path.empty()) return ReadFromFile(path);
  // An empty body is not served from the cache: the next call fetches again, even within the
  // minute.
  if (!metadata_.empty() && clock_->Now() < expiry_time_) return {metadata_, {}};
  base::Error err = Refresh();
  return {metadata_, err};
}

base::Error BaseClient::Refresh() {
  base::Result<common::ResponsePtr> fetched = Fetch(common::InstanceMetadataV2Base(), true);
  if (!fetched.ok()) {
    // Any failure of version 2 (an older service, a time-out, an error status) falls back to
    // version 1, whose error is the one reported.
    fetched = Fetch(common::InstanceMetadataV1Base(), false);
    if (!fetched.ok()) return fetched.error();
  }
  const common::ResponsePtr& response = *fetched;
  base::Result<std::string> body =
      response->body ? response->body->ReadAll() : base::Result<std::string>(std::string());
  // The body is closed before the read result is examined, so a failed read releases it too.
  common::CloseBodyIfValid(response);
  if (!body.ok()) return body.error();
  // The cache and its expiry change only after the body was read completely, so a failure before
  // this leaves the last good bytes in place. The minute counts from here, not from the start of
  // the request.
  metadata_ = std::move(body).value();
  expiry_time_ = clock_->Now() + kCacheLifetime;
  return {};
}

base::Result<common::ResponsePtr> BaseClient::Fetch(const std::string& base,
                                                    bool with_authorization) {
  // The endpoint ends in a slash, so a base ending in "/vqt/v2" gives ".../vqt/v2/instance/".
  const std::string url = base + "/" + imds_endpoint_;
  common::HTTPRequest request;
  request.method = "GET";
  base::Result<common::URL> parsed = common::ParseURL(url);
  if (!parsed.ok()) {
    logger::Printf(kNoResponseLine, url, parsed.error());
    return parsed.error();
  }
  request.url = *parsed;
  request.content_length = 0;
  if (with_authorization) {
    request.header.Set(kAuthorizationHeader, std::string(common::kInstanceMetadataAuthorization));
  }
  base::Result<common::ResponsePtr> sent = http_client_->Do(request);
  // A success that carries a null response is treated as a failure, since the code below
  // dereferences it.
  if (!sent.ok() || *sent == nullptr) {
    base::Error err = sent.ok() ? base::Error::New("no response") : sent.error();
    logger::Printf(kNoResponseLine, url, err);
    return err;
  }
  common::ResponsePtr response = *sent;
  const std::string status =
      response->status.empty() ? common::StatusLine(response->status_code) : response->status;
  // Only 200 is accepted; 204, for example, is an error and makes Refresh try version 1. On
  // success the body is still open and the caller must close it.
  if (response->status_code == 200) {
    logger::Printf(kFetchedLine, url, status);
    return response;
  }
  common::CloseBodyIfValid(response);
  logger::Printf(kBadStatusLine, url, status);
  return base::Errorf(kBadStatusLine, url, status);
}

// Shares metadata_ with the service cache, so a failed read returns whatever bytes the client
// already held. The flag is not tied to `path`: after one good read, a different path has no
// effect on this client.
MetadataBytes BaseClient::ReadFromFile(const std::string& path) {
  // The file's content never expires: once read it is kept, and expiry_time_ is left alone.
  if (read_from_file_) return {metadata_, {}};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Built before logging, because the logger's own calls could overwrite errno.
    const base::Error err = base::PosixError("stat " + path, errno);
    logger::Printf(kNoFileLine, path);
    return {metadata_, err};
  }
  base::Result<std::string> bytes = base::ReadFileToString(path);
  if (!bytes.ok()) {
    logger::Printf(kUnreadableFileLine, path);
    return {metadata_, bytes.error()};
  }
  metadata_ = std::move(bytes).value();
  read_from_file_ = true;
  return {metadata_, {}};
}

base::Result<InstanceMetadata> Client::Get() {
  // Qualified because Client::Get hides the base method of the same name.
  const MetadataBytes raw = BaseClient::Get();
  // Both conditions matter: an error beside older bytes goes on to decode those, and empty bytes
  // without an error go on to the decoder, which reports the unexpected end of input.
  if (raw.error && raw.bytes.empty()) return raw.error;
  if (!instance_metadata_) instance_metadata_.emplace();
  // After a decode error the record keeps the members that were read, and the next call decodes on
  // top of them.
  if (base::Error err = DecodeInstanceMetadata(raw.bytes, *instance_metadata_)) {
    logger::Printf("{}", err);
    return err;
  }
  return *instance_metadata_;
}

std::unique_ptr<Client> NewClient() { return NewClient(base::SystemClock(), nullptr); }

std::unique_ptr<Client> NewClient(base::Clock& clock,
                                  std::shared_ptr<common::HTTPRequestDispatcher> transport) {
  return std::make_unique<Client>(clock, std::move(transport));
}

}  // namespace vezevodu::instancemetadata
