/*
 * Compares the table and the JSON with their exact expected texts. Both tests build a collection
 * in memory, turn it into rows with GrantsOf and render them at the fixed time kNow, so neither
 * files nor the command are involved. The first test changes the time zone between renderings of
 * the same rows, and the second feeds in texts with control characters. A change of spacing,
 * member order or wording in the renderers shows up here.
 */
#include "plugins/bastions/internal/grantsview/grantsview.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plugins/bastions/internal/grantsview/tests/test_collection.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::grantsview {
namespace {

using testcollection::kNow;

// The expected rows pin the time limits. "unsynced" expires at 00:00:00 UTC and has 0 seconds left
// without being expired, while "lapsed", one second earlier, is expired. For "active" the JSON has
// 750 seconds, the table's 12m30s (12 * 60 + 30). "noexpiry" shows a key with a type word but no
// fingerprint.
TEST(GrantsViewTest, Renderings) {
  struct Case {
    std::string_view name;
    std::string_view tz;
    // RenderText and RenderJSON have the same signature, so a case can name either one.
    std::string (*render)(const std::vector<Grant>&, base::TimePoint);
    std::string_view want;
  };
  // In POSIX notation CET-1 means one hour ahead of UTC, so 00:12:30 UTC appears as 01:12:30 CET,
  // and the expiry of "deleted" at 23:00:00 moves to midnight of the next day. The JSON keeps UTC
  // under the same zone.
  const Case kCases[] = {
      {"table, UTC", "UTC", RenderText,
       R"(SESSION                            USER  STATE    DETAILS  EXPIRES                  LEFT     KEY
xrid1.bastionsession.zc1.active    ann   ACTIVE   0000     2026/12/18 00:12:30 UTC  12m30s   ED25519 SHA256:NjjGaR97wdiiL7VNSPZOeP6UQ6M9DmV8kWNNQpk1Bu8
xrid1.bastionsession.zc1.deleted   bob   DELETED  0000     2026/12/17 23:00:00 UTC  expired  RSA SHA256:o6qRA6KcoifTTKVCafnoFtIUKA8RQBvfZFsbWf0IFEw
xrid1.bastionsession.zc1.failed    ann   FAILED   10005    2026/12/18 02:00:00 UTC  2h0m0s   ECDSA SHA256:tqWivdnosdvmzQfcGtwLuj7D/5d51eoRzhF/B/6qyWQ
xrid1.bastionsession.zc1.lapsed    bob   ACTIVE   0000     2026/12/17 23:59:59 UTC  expired  ED25519 SHA256:NjjGaR97wdiiL7VNSPZOeP6UQ6M9DmV8kWNNQpk1Bu8
xrid1.bastionsession.zc1.noexpiry  ann   ACTIVE   0000     -                        never    ssh-ed25519 -
xrid1.bastionsession.zc1.unsynced  ann   -        -        2026/12/18 00:00:00 UTC  0s       -
)"},
      {"table, another zone", "CET-1", RenderText,
       R"(SESSION                            USER  STATE    DETAILS  EXPIRES                  LEFT     KEY
xrid1.bastionsession.zc1.active    ann   ACTIVE   0000     2026/12/18 01:12:30 CET  12m30s   ED25519 SHA256:NjjGaR97wdiiL7VNSPZOeP6UQ6M9DmV8kWNNQpk1Bu8
xrid1.bastionsession.zc1.deleted   bob   DELETED  0000     2026/12/18 00:00:00 CET  expired  RSA SHA256:o6qRA6KcoifTTKVCafnoFtIUKA8RQBvfZFsbWf0IFEw
xrid1.bastionsession.zc1.failed    ann   FAILED   10005    2026/12/18 03:00:00 CET  2h0m0s   ECDSA SHA256:tqWivdnosdvmzQfcGtwLuj7D/5d51eoRzhF/B/6qyWQ
xrid1.bastionsession.zc1.lapsed    bob   ACTIVE   0000     2026/12/18 00:59:59 CET  expired  ED25519 SHA256:NjjGaR97wdiiL7VNSPZOeP6UQ6M9DmV8kWNNQpk1Bu8
xrid1.bastionsession.zc1.noexpiry  ann   ACTIVE   0000     -                        never    ssh-ed25519 -
xrid1.bastionsession.zc1.unsynced  ann   -        -        2026/12/18 01:00:00 CET  0s       -
)"},
      {"JSON, whatever the zone", "CET-1", RenderJSON,
       R"([
  {"id": "xrid1.bastionsession.zc1.active", "user": "ann", "state": "ACTIVE", "details": "0000", "expiresAt": "2026-12-18T00:12:30Z", "secondsLeft": 750, "expired": false, "keyType": "ED25519", "fingerprint": "SHA256:NjjGaR97wdiiL7VNSPZOeP6UQ6M9DmV8kWNNQpk1Bu8"},
  {"id": "xrid1.bastionsession.zc1.deleted", "user": "bob", "state": "DELETED", "details": "0000", "expiresAt": "2026-12-17T23:00:00Z", "secondsLeft": 0, "expired": true, "keyType": "RSA", "fingerprint": "SHA256:o6qRA6KcoifTTKVCafnoFtIUKA8RQBvfZFsbWf0IFEw"},
  {"id": "xrid1.bastionsession.zc1.failed", "user": "ann", "state": "FAILED", "details": "10005", "expiresAt": "2026-12-18T02:00:00Z", "secondsLeft": 7200, "expired": false, "keyType": "ECDSA", "fingerprint": "SHA256:tqWivdnosdvmzQfcGtwLuj7D/5d51eoRzhF/B/6qyWQ"},
  {"id": "xrid1.bastionsession.zc1.lapsed", "user": "bob", "state": "ACTIVE", "details": "0000", "expiresAt": "2026-12-17T23:59:59Z", "secondsLeft": 0, "expired": true, "keyType": "ED25519", "fingerprint": "SHA256:NjjGaR97wdiiL7VNSPZOeP6UQ6M9DmV8kWNNQpk1Bu8"},
  {"id": "xrid1.bastionsession.zc1.noexpiry", "user": "ann", "state": "ACTIVE", "details": "0000", "expiresAt": null, "secondsLeft": null, "expired": false, "keyType": "ssh-ed25519", "fingerprint": null},
  {"id": "xrid1.bastionsession.zc1.unsynced", "user": "ann", "state": null, "details": null, "expiresAt": "2026-12-18T00:00:00Z", "secondsLeft": 0, "expired": false, "keyType": null, "fingerprint": null}
]
)"},
  };
  // Built once, outside the zones set below: the rows hold points in time and not formatted texts,
  // so only rendering depends on the zone.
  const std::vector<Grant> grants = GrantsOf(testcollection::Collection());
  for (const Case& c : kCases) {
    // Declared inside the loop so that each case's zone ends with its iteration and does not reach
    // the next case.
    testutil::ScopedTimeZone tz{std::string(c.tz)};
    EXPECT_EQ(c.render(grants, kNow), c.want) << c.name;
  }
}

// Texts of a record's choosing neither forge lines of the table nor redraw the operator's
// screen, and come out of the JSON as they went in.
TEST(GrantsViewTest, ControlCharactersAreEscaped) {
  // Printed raw, the line break would start a second line that looks like a session of its own,
  // with the two spaces imitating the gap between columns.
  const std::string id = "xrid1.bastionsession.zc1.a\nxrid1.bastionsession.zc1.forged  root";
  // ESC [2J is the terminal sequence that clears the screen.
  const std::string user = "ann\x1b[2J";
  sessionrecord::SessionsCollection c;
  c.SessionRecords = sessionrecord::SessionRecordMap{
      {id, testcollection::Record(user, std::nullopt, "ACTIVE", "0000")}};
  const std::vector<Grant> grants = GrantsOf(c);
  // In the raw string \n and \x1b are visible characters, which is what the table must print. The
  // columns are padded to the quoted texts, so quoting has to come before the widths are measured.
  EXPECT_EQ(
      RenderText(grants, kNow),
      R"(SESSION                                                              USER          STATE   DETAILS  EXPIRES  LEFT   KEY
"xrid1.bastionsession.zc1.a\nxrid1.bastionsession.zc1.forged  root"  "ann\x1b[2J"  ACTIVE  0000     -        never  -
)");
  // Parsed by a separate JSON library, so the test checks that the texts survive the round trip
  // and not how the escapes are spelled.
  const nlohmann::json doc = nlohmann::json::parse(RenderJSON(grants, kNow));
  // An assertion and not an expectation, because the lines below index element 0. The size of 1
  // also shows that the line break did not split the record.
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0][kJsonId], id);
  EXPECT_EQ(doc[0][kJsonUser], user);
}

}  // namespace
}  // namespace vezevodu::grantsview
