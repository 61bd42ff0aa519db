/*
 * Checks the collection document in both directions: the exact text written, what reads back from
 * it, and how incomplete or wrong input is treated. One collection built in code mirrors a fixture
 * file, and several tests compare against that pair or against the pair with one member added.
 * Expected error texts are built with the same helper that wraps them in production, so these
 * tests pin the inner message and not the wrapping. The last tests cover what is still decoded
 * after an error and what the damage report says about the rest.
 */
#include "plugins/bastions/internal/sessionrecordwrapper/sessionrecord/session_record.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/base/tests/deep_json.h"
#include "plugins/bastions/internal/helper/json.h"

namespace vezevodu::sessionrecord {
namespace {

// Binary mode keeps line ends untouched, as the text is compared byte for byte. A file that cannot
// be opened yields an empty string, so the comparison fails instead of the helper.
std::string Fixture(std::string_view name) {
  std::ifstream in(std::string(VZ_TESTDATA_DIR) + "/" + std::string(name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The collection that testdata/collection.json holds.
SessionsCollection FixtureCollection() {
  SessionRecord a;
  a.Session.SessionId = "a";
  a.Session.DesiredSessionState = "ACTIVE";
  a.Session.Port = 22;
  a.Session.SessionUserName = "ann";
  // Mixes the characters that must be escaped (<, &, >, both separators, quote, backslash, tab and
  // a control byte) with two that must stay raw: a real U+FFFD and an accented letter.
  a.Session.KeyDetails =
      "ssh-ed25519 AAAAC3Nza ann@h<&>\xE2\x80\xA8\xE2\x80\xA9\xEF\xBF\xBD\"\\\t\x01 \xC3\xA9";
  a.Session.SessionCreationTime = 1700000000123;
  a.Session.SessionTtlInSeconds = 10800;
  // Agrees with the two values above: 1700000000123 ms plus 10800 s, which is 10800000 ms, gives
  // 1700010800123.
  a.Session.SessionExpireTime = 1700010800123;
  a.CurrentState = "ACTIVE";
  a.LifecycleDetails = "0000";

  // Its optional members must be written as null, while its state and lifecycle details are empty
  // strings.
  SessionRecord b;  // nothing known about it

  SessionRecord c;
  // Holds values that are present but zero, negative or empty. They must be written as such and
  // not as null. The brackets in the id also put the escaping of member names to the test.
  c.Session.SessionId = "z<c>";
  c.Session.DesiredSessionState = "TERMINATE";
  c.Session.Port = -1;
  c.Session.SessionUserName = "bob";
  c.Session.KeyDetails = "";
  c.Session.SessionCreationTime = -1;
  c.Session.SessionTtlInSeconds = 0;
  c.Session.SessionExpireTime = 0;
  c.CurrentState = "FAILED";
  c.LifecycleDetails = "10004";

  SessionsCollection out;
  out.LatestTransactionID = 42;
  // Inserted out of order: the file lists them by id.
  out.SessionRecords.emplace();
  (*out.SessionRecords)["z<c>"] = c;
  (*out.SessionRecords)["b"] = b;
  (*out.SessionRecords)["a"] = a;
  return out;
}

TEST(CollectionDocumentTest, WritesTheFixtureByteForByte) {
  EXPECT_EQ(*MarshalSessionsCollection(FixtureCollection()), Fixture("collection.json"));
}

TEST(CollectionDocumentTest, RoundTrip) {
  SessionsCollection back;
  ASSERT_TRUE(UnmarshalSessionsCollection(Fixture("collection.json"), &back).ok());
  // Equal structures show that reading loses nothing; writing them again shows that a file read
  // and saved without changes keeps its bytes.
  EXPECT_EQ(back, FixtureCollection());
  EXPECT_EQ(*MarshalSessionsCollection(back), Fixture("collection.json"));
}

TEST(CollectionDocumentTest, InvalidUTF8IsWrittenAsReplacementCharacter) {
  SessionsCollection c;
  c.SessionRecords.emplace();
  (*c.SessionRecords)["x\xFF"].Session.KeyDetails = "k\xC3";
  const std::string doc = *MarshalSessionsCollection(c);
  EXPECT_NE(doc.find("\"x\\ufffd\": {"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"keyDetails\": \"k\\ufffd\","), std::string::npos) << doc;
  // It reads back as the replacement character itself.
  SessionsCollection back;
  ASSERT_TRUE(UnmarshalSessionsCollection(doc, &back).ok());
  EXPECT_EQ(back.SessionRecords->begin()->first, "x\xEF\xBF\xBD");
}

TEST(CollectionDocumentTest, EmptyAndAbsentMaps) {
  SessionsCollection none;
  // Also shows that a zero count of lower transaction ids leaves no member behind, as the document
  // ends after the records.
  EXPECT_EQ(*MarshalSessionsCollection(none),
            "{\n    \"latestTransactionID\": 0,\n    \"existingSessionRecordsMap\": null\n}");
  SessionsCollection empty;
  empty.LatestTransactionID = 7;
  empty.SessionRecords.emplace();
  EXPECT_EQ(*MarshalSessionsCollection(empty),
            "{\n    \"latestTransactionID\": 7,\n    \"existingSessionRecordsMap\": {}\n}");
}

TEST(CollectionDocumentTest, AnInstalledKeyIsWrittenOnlyWhenKnown) {
  SessionsCollection c = FixtureCollection();
  (*c.SessionRecords)["a"].Installed = InstalledKey{"ann", "ssh-ed25519 AAAAC3Nza old"};
  const std::string doc = *MarshalSessionsCollection(c);
  // The fixture's record "a" with one member more; the others as they were.
  std::string want = Fixture("collection.json");
  // Only record "a" has the code "0000" ("b" has an empty one and "c" has "10004"), so the first
  // match is the right place. The member was the last of its record, which is why the inserted
  // text starts with a comma.
  const std::string anchor = "\"lifecycleDetails\": \"0000\"";
  ASSERT_NE(want.find(anchor), std::string::npos);
  want.insert(want.find(anchor) + anchor.size(),
              ",\n            \"installedKey\": {\n                \"sessionUserName\": "
              "\"ann\",\n                \"keyDetails\": \"ssh-ed25519 AAAAC3Nza old\"\n"
              "            }");
  EXPECT_EQ(doc, want);
  SessionsCollection back;
  ASSERT_TRUE(UnmarshalSessionsCollection(doc, &back).ok());
  EXPECT_EQ(back, c);

  SessionsCollection got;
  EXPECT_EQ(UnmarshalSessionsCollection(
                R"({"existingSessionRecordsMap":{"s":{"installedKey":"ann"}}})", &got)
                .Text(),
            helper::UnmarshalError(R"({"existingSessionRecordsMap":{"s":{"installedKey":"ann"}}})",
                                   "cannot decode member \"installedKey\" of SessionRecord: "
                                   "expected an object, found string")
                .Text());
  // The member name is in capitals on purpose: it must still be matched, and its null must read as
  // no installed key.
  SessionsCollection null_key;
  ASSERT_TRUE(UnmarshalSessionsCollection(
                  R"({"existingSessionRecordsMap":{"s":{"INSTALLEDKEY":null}}})", &null_key)
                  .ok());
  EXPECT_FALSE(null_key.SessionRecords->at("s").Installed.has_value());
}

TEST(CollectionDocumentTest, TheCountOfLowerTransactionIdsIsWrittenOnlyWhenNotZero) {
  SessionsCollection c;
  c.LatestTransactionID = 9;
  c.SessionRecords.emplace();
  c.LowerTransactionIDPasses = 2;
  const std::string doc = *MarshalSessionsCollection(c);
  // The count comes after the records, even when the map is empty.
  EXPECT_EQ(doc,
            "{\n    \"latestTransactionID\": 9,\n    \"existingSessionRecordsMap\": {},\n"
            "    \"lowerTransactionIDPasses\": 2\n}");
  SessionsCollection back;
  ASSERT_TRUE(UnmarshalSessionsCollection(doc, &back).ok());
  EXPECT_EQ(back, c);

  // A file without it (every file of earlier versions) reads as 0.
  SessionsCollection older;
  ASSERT_TRUE(UnmarshalSessionsCollection(Fixture("collection.json"), &older).ok());
  EXPECT_EQ(older.LowerTransactionIDPasses, 0);
  const std::string text = R"({"lowerTransactionIDPasses":"two"})";
  SessionsCollection bad;
  EXPECT_EQ(UnmarshalSessionsCollection(text, &bad).Text(),
            helper::UnmarshalError(text,
                                   "cannot decode member \"lowerTransactionIDPasses\" of "
                                   "SessionsCollection: expected an integer, found string")
                .Text());
}

// Whether the key let the user in before its entry was added: written inside the installed
// key only when known, so that a record without it reads and writes as before.
TEST(CollectionDocumentTest, KeyThereBeforeIsWrittenOnlyWhenKnown) {
  struct Case {
    std::optional<bool> before;
    std::string_view member;  // what follows "keyDetails" in the document
  };
  // An unknown answer and a known false must stay apart, since only the latter says that the key
  // gave no access before.
  const Case kCases[] = {
      {std::nullopt, ""},
      {true, ",\n                \"grantedBefore\": true"},
      {false, ",\n                \"grantedBefore\": false"},
  };
  for (const Case& c : kCases) {
    SessionsCollection col = FixtureCollection();
    (*col.SessionRecords)["a"].Installed = InstalledKey{"ann", "ssh-ed25519 K", c.before};
    const std::string doc = *MarshalSessionsCollection(col);
    // Ends with the closing brace of the installed key, so the unknown case also proves that
    // nothing follows "keyDetails".
    const std::string want =
        "\"keyDetails\": \"ssh-ed25519 K\"" + std::string(c.member) + "\n            }";
    EXPECT_NE(doc.find(want), std::string::npos) << c.member << "\n" << doc;
    SessionsCollection back;
    ASSERT_TRUE(UnmarshalSessionsCollection(doc, &back).ok()) << c.member;
    EXPECT_EQ(back, col) << c.member;
  }
  SessionsCollection got;
  const std::string wrong =
      R"({"existingSessionRecordsMap":{"s":{"installedKey":{"grantedBefore":"yes"}}}})";
  EXPECT_EQ(UnmarshalSessionsCollection(wrong, &got).Text(),
            helper::UnmarshalError(wrong,
                                   "cannot decode member \"grantedBefore\" of SessionRecord: "
                                   "expected a boolean, found string")
                .Text());
}

TEST(CollectionDocumentTest, ReadsLeniently) {
  // What the last case below must give: members that its document leaves out or sets to null, such
  // as the key details, keep their defaults.
  SessionRecord ann;
  ann.Session.SessionId = "s";
  ann.Session.Port = 22;
  ann.CurrentState = "ACTIVE";
  struct Case {
    std::string_view name;
    std::string_view doc;
    SessionsCollection want;
  };
  // In the expected collections {} for the map means absent, while SessionRecordMap{} means
  // present but empty. The "null map" and "empty map" cases differ in just that.
  const Case kCases[] = {
      {"empty object", "{}", {}},
      {"null document", "null", {}},
      {"null map", R"({"latestTransactionID":3,"existingSessionRecordsMap":null})", {3, {}}},
      {"empty map", R"({"existingSessionRecordsMap":{}})", {0, SessionRecordMap{}}},
      {"keys in any case, unknown members ignored, nulls absent",
       R"({"LATESTTRANSACTIONID":5,"future":[1,2],"ExistingSessionRecordsMap":{"s":{
          "SessionDetails":{"SESSIONID":"s","port":22,"keyDetails":null,"x":true},
          "sessionstate":"ACTIVE","lifecycleDetails":null}}})",
       {5, SessionRecordMap{{"s", ann}}}},
  };
  for (const Case& c : kCases) {
    SessionsCollection got;
    base::Error err = UnmarshalSessionsCollection(c.doc, &got);
    EXPECT_TRUE(err.ok()) << c.name << ": " << err.Text();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(CollectionDocumentTest, DecodeErrors) {
  struct Case {
    std::string doc;
    std::string want_error;  // empty: any syntax error
  };
  // The limit counts every open bracket. Three objects enclose the 126 arrays, so the last array
  // is level 129; the text before the arrays is 39 characters long, which puts that bracket at
  // offset 39 + 125 = 164.
  const Case kCases[] = {
      {"", ""},
      {" \n\n", ""},
      {"{", ""},
      {"{} {}", ""},
      {"[]", "cannot read array into an object"},
      {R"({"latestTransactionID":"5"})",
       "cannot decode member \"latestTransactionID\" of SessionsCollection: expected an "
       "integer, found string"},
      {R"({"existingSessionRecordsMap":{"s":{"sessionDetails":{"port":"22"}}}})",
       "cannot decode member \"port\" of TargetHostSessionSummary: expected an integer, found "
       "string"},
      {R"({"existingSessionRecordsMap":[]})",
       "cannot decode member \"existingSessionRecordsMap\" of SessionsCollection: expected an "
       "object, found array"},
      {R"({"existingSessionRecordsMap":{"s":{"sessionState":1}}})",
       "cannot decode member \"sessionState\" of SessionRecord: expected a string, found "
       "number"},
      {R"({"existingSessionRecordsMap":{"s":{"x":)" + base::deepjson::NestedArrays(126) + "}}}",
       "JSON nesting exceeds 128 levels at offset 164"},
      {base::deepjson::NestedObjects(base::deepjson::kHundredThousand),
       "JSON nesting exceeds 128 levels at offset 640"},
  };
  for (const Case& c : kCases) {
    SessionsCollection got;
    base::Error err = UnmarshalSessionsCollection(c.doc, &got);
    // The document is cut to 80 characters in the message, because the deeply nested ones would
    // flood the output.
    ASSERT_FALSE(err.ok()) << c.doc.substr(0, 80);
    if (!c.want_error.empty()) {
      EXPECT_EQ(err.Text(), helper::UnmarshalError(c.doc, c.want_error).Text())
          << c.doc.substr(0, 80);
    }
  }
  // Up to the nesting limit an unknown member is simply skipped.
  SessionsCollection deep;
  // Three objects and 125 arrays make exactly 128 levels, the deepest that is accepted.
  EXPECT_TRUE(UnmarshalSessionsCollection(R"({"existingSessionRecordsMap":{"s":{"x":)" +
                                              base::deepjson::NestedArrays(125) + "}}}",
                                          &deep)
                  .ok());
  // Members after a mismatch are still decoded.
  SessionsCollection got;
  // 1.5 is a JSON number but not an integer, so the transaction id is refused while record "s"
  // after it is still read.
  EXPECT_FALSE(UnmarshalSessionsCollection(
                   R"({"latestTransactionID":1.5,"existingSessionRecordsMap":{"s":{}}})", &got)
                   .ok());
  ASSERT_TRUE(got.SessionRecords.has_value());
  EXPECT_EQ(got.SessionRecords->count("s"), 1u);
}

// A leftover collection is trusted only as far as it decoded: the damage says whether
// records may be missing and which ones lost a member.
TEST(CollectionDocumentTest, DecodeDamageSaysWhatWasLost) {
  struct Case {
    std::string_view doc;
    bool records_lost;
    std::set<std::string> damaged;
  };
  // A wrong transaction id costs no records, so it reports no damage. A record of the wrong kind,
  // such as "a":7, counts as damaged and not as lost, because its id is still known. An array as
  // the document parses, but leaves no records to read.
  const Case kCases[] = {
      {R"({"existingSessionRecordsMap":{"a":{},"b":{}}})", false, {}},
      {"", true, {}},
      {"{", true, {}},
      {"[]", true, {}},
      {R"({"latestTransactionID":"5","existingSessionRecordsMap":{"a":{}}})", false, {}},
      {R"({"existingSessionRecordsMap":[]})", true, {}},
      {R"({"existingSessionRecordsMap":{"a":{},"b":{"sessionDetails":{"port":"22"}}}})",
       false,
       {"b"}},
      {R"({"existingSessionRecordsMap":{"a":7,"b":{"sessionState":1},"c":{}}})", false, {"a", "b"}},
  };
  for (const Case& c : kCases) {
    // The collection and the report are made anew for each case, since decoding adds to what they
    // already hold.
    SessionsCollection got;
    DecodeDamage damage;
    (void)UnmarshalSessionsCollection(c.doc, &got, &damage);
    EXPECT_EQ(damage.records_lost, c.records_lost) << c.doc;
    EXPECT_EQ(damage.damaged_records, c.damaged) << c.doc;
  }
}

}  // namespace
}  // namespace vezevodu::sessionrecord
