// A sessions collection of every kind of record that the command shows, as of kNow.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/base/clock.h"
#include "plugins/bastions/internal/keyfile/tests/test_keys.h"
#include "plugins/bastions/internal/sessionrecordwrapper/sessionrecord/session_record.h"

namespace vezevodu::grantsview::testcollection {

// 2026-12-18T00:00:00Z.
inline constexpr int64_t kNowSec = 1797552000;
inline constexpr base::TimePoint kNow{std::chrono::seconds(kNowSec)};

inline sessionrecord::SessionRecord Record(std::string user, std::optional<std::string> key,
                                           std::string state, std::string details) {
  sessionrecord::SessionRecord r;
  r.Session.DesiredSessionState = "ACTIVE";
  r.Session.Port = 22;
  r.Session.SessionUserName = std::move(user);
  r.Session.KeyDetails = std::move(key);
  r.CurrentState = std::move(state);
  r.LifecycleDetails = std::move(details);
  return r;
}

// Sessions of every state, with and without an expiry, and keys sshd names differently.
inline sessionrecord::SessionsCollection Collection() {
  sessionrecord::SessionRecordMap m;
  // 12 minutes 30 seconds left (the milliseconds are dropped, as the plugin drops them).
  auto active = Record("ann", std::string(keyfile::testkeys::kEd25519), "ACTIVE", "0000");
  active.Session.SessionExpireTime = (kNowSec + 750) * 1000 + 999;
  active.Installed = sessionrecord::InstalledKey{"ann", *active.Session.KeyDetails, false};
  m["xrid1.bastionsession.zc1.active"] = active;
  // Ended by its creation time plus its TTL an hour ago, and its key removed.
  auto deleted = Record("bob", std::string(keyfile::testkeys::kRSA), "DELETED", "0000");
  deleted.Session.DesiredSessionState = "TERMINATE";
  deleted.Session.SessionCreationTime = (kNowSec - 5400) * 1000;
  deleted.Session.SessionTtlInSeconds = 1800;
  m["xrid1.bastionsession.zc1.deleted"] = deleted;
  // Listed now with another user and key; the removal of the installed ones failed.
  auto failed = Record("carol", std::string(keyfile::testkeys::kOtherEd25519), "FAILED", "10005");
  failed.Session.DesiredSessionState = "TERMINATE";
  failed.Session.SessionExpireTime = (kNowSec + 7200) * 1000;
  failed.Installed = sessionrecord::InstalledKey{"ann", std::string(keyfile::testkeys::kECDSA)};
  m["xrid1.bastionsession.zc1.failed"] = failed;
  // Still active on the host though its time ran out a second ago: the plugin's next pass
  // removes it.
  auto lapsed = Record("bob", std::string(keyfile::testkeys::kEd25519), "ACTIVE", "0000");
  lapsed.Session.SessionExpireTime = kNowSec * 1000 - 1;
  m["xrid1.bastionsession.zc1.lapsed"] = lapsed;
  // No expiry at all, and key details that do not decode.
  m["xrid1.bastionsession.zc1.noexpiry"] =
      Record("ann", std::string("ssh-ed25519 K1 one"), "ACTIVE", "0000");
  // Not yet synchronized, without key details, running out at exactly this second.
  auto fresh = Record("ann", std::nullopt, "", "");
  fresh.Session.SessionExpireTime = kNowSec * 1000;
  m["xrid1.bastionsession.zc1.unsynced"] = fresh;
  sessionrecord::SessionsCollection c;
  c.LatestTransactionID = 7;
  c.SessionRecords = std::move(m);
  return c;
}

}  // namespace vezevodu::grantsview::testcollection
