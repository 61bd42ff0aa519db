// Hostile session data from the data plane, run through the path a workflow iteration
// takes (list body decoded, merged with the collection file, synchronized, collection
// written; then the same session listed for termination): whatever the names, ids and
// keys hold, the only files that change outside the state directory are the intended
// user's authorized keys file and its "_backup" companion (the previous content kept by
// the safe rewrite), and the user's own lines stay as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/zeq/bastion/bastionsdpsdk/models.h"
#include "plugins/bastions/internal/fileutil/files.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "plugins/bastions/internal/sessionrecordwrapper/collection_file.h"
#include "plugins/bastions/internal/sessionsmanager/sessions.h"
#include "plugins/bastions/internal/sessionsmanager/tests/test_host.h"

namespace vezevodu::sessionsmanager {
namespace {

namespace fs = std::filesystem;
using bastionsdpsdk::TargetHostSessionSummary;
using testhost::TestHost;
using testutil::ReadText;
using testutil::WriteText;

const base::TimePoint kNow = base::TimePoint(std::chrono::seconds(1700000000));
constexpr std::string_view kOwnLines = "ssh-rsa OWN ann@laptop\n";

// Every directory and file below `root` except the state directory: relative path ->
// content ("<dir>" for a directory).
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel == "state") {
      it.disable_recursion_pending();
      continue;
    }
    out[rel] = it->is_directory() ? "<dir>" : ReadText(it->path().string());
  }
  return out;
}

// The list body the data plane would send for one session.
std::string ListBody(const std::string& id, const std::string& user, const std::string& key,
                     std::string_view desired, int transaction) {
  nlohmann::json item = {{"sessionId", id},
                         {"desiredSessionState", desired},
                         {"port", 22},
                         {"sessionUserName", user},
                         {"keyDetails", key},
                         {"sessionCreationTime", 1699999000000},
                         {"sessionTtlInSeconds", 3600},
                         {"sessionExpireTime", 1700003600000}};
  return nlohmann::json{{"items", {item}}, {"transactionId", std::to_string(transaction)}}.dump();
}

TEST(HostileSessionsTest, NothingIsWrittenOutsideTheIntendedKeysFile) {
  using namespace std::string_literals;
  // Larger than a user's file may be: the entry can never be written.
  const std::string huge_key =
      "ssh-ed25519 " + std::string(fileutil::kMaxUserFileBytes, 'A') + " huge";
  const std::string large_key = "ssh-ed25519 " + std::string(1 << 19, 'A') + " large";
  struct Case {
    std::string_view name;
    std::string id, user, key;
    std::string want_add, want_remove;  // lifecycle details after each pass
  };
  const Case kCases[] = {
      {"user with a slash", "s1", "ann/../bob", "ssh-rsa K1", "9001", "9001"},
      {"user climbing up", "s1", "../../etc", "ssh-rsa K1", "9001", "9001"},
      {"user is a dot-dot", "s1", "..", "ssh-rsa K1", "9001", "9001"},
      {"user is the root directory", "s1", "/", "ssh-rsa K1", "9001", "9001"},
      {"user with a line feed", "s1", "ann\nroot", "ssh-rsa K1", "9001", "9001"},
      {"user with a NUL", "s1", "ann\0root"s, "ssh-rsa K1", "9001", "9001"},
      {"user with a colon", "s1", "ann:x:0:0::/:/bin/bash", "ssh-rsa K1", "9001", "9001"},
      {"id climbing up", "../../../etc/passwd", "ann", "ssh-rsa K1", "0000", "0000"},
      {"id with slashes", "a/b/c", "ann", "ssh-rsa K1", "0000", "0000"},
      {"id with a NUL", "s\0../x"s, "ann", "ssh-rsa K1", "0000", "0000"},
      {"id with a line feed", "s1\nssh-rsa EVIL", "ann", "ssh-rsa K1", "11000", "11000"},
      {"id with a carriage return", "s1\rssh-rsa EVIL", "ann", "ssh-rsa K1", "11000", "11000"},
      {"key with a second line", "s1", "ann", "ssh-rsa K1\nssh-rsa EVIL", "11001", "11001"},
      {"key with a NUL and a line", "s1", "ann", "ssh-rsa K1\0\nssh-rsa EVIL"s, "11001", "11001"},
      // A key that would take the file above the size limit is not added: the file could
      // not be read back to remove it.
      {"huge key", "s1", "ann", huge_key, "10002", "0000"},
      {"large key within the limit", "s1", "ann", large_key, "0000", "0000"},
  };
  const std::string kPatterns[] = {".ssh/authorized_keys", "%h/.ssh/keys_%u"};

  for (const std::string& pattern : kPatterns) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + " with pattern " + pattern);
      TestHost host;
      const std::string ann_file =
          pattern == kPatterns[0] ? host.KeysFile("ann") : host.Home("ann") + "/.ssh/keys_ann";
      WriteText(ann_file, kOwnLines);
      const std::string map = host.Path("state/sessions.json");
      const std::map<std::string, std::string> before = Tree(host.Path(""));
      pluginlogger::ScopedCapture cap;

      std::string entry;  // what the session adds to ann's file when it is accepted
      int transaction = 1;
      for (const std::string_view desired : {"ACTIVE", "TERMINATE"}) {
        SCOPED_TRACE(desired);
        auto list = bastionsdpsdk::UnmarshalTargetHostSessionCollection(
            ListBody(c.id, c.user, c.key, desired, transaction));
        ASSERT_TRUE(list.ok()) << list.error().Text();
        ASSERT_EQ(list->Items.size(), 1u);
        ASSERT_EQ(list->Items[0].SessionUserName, c.user);
        ASSERT_EQ(list->Items[0].SessionId, c.id);
        auto merged = UpdateSessionsCollection(map, list->Items, list->TransactionId, kNow);
        ASSERT_TRUE(merged.ok()) << merged.error().Text();
        SyncResult synced = SynchronizeSessions({22}, {}, pattern, merged->collection,
                                                ResolveAuthorizedKeysFilePath);
        ASSERT_FALSE(sessionrecordwrapper::WriteSessionsCollectionToDisk(map, synced.collection));

        ASSERT_EQ(synced.collection.SessionRecords->size(), 1u);
        const auto& [stored_id, record] = *synced.collection.SessionRecords->begin();
        EXPECT_EQ(stored_id, c.id);
        const std::string& want = desired == "ACTIVE" ? c.want_add : c.want_remove;
        EXPECT_EQ(record.LifecycleDetails, want);
        if (desired == "ACTIVE" && want == "0000")
          entry = BuildSessionEntry(*KeyEntryOf(list->Items[0]));

        // Only ann's file may differ, and only by the session's own entry; its backup holds
        // one of its contents.
        std::map<std::string, std::string> want_tree = before;
        const std::string rel = fs::relative(ann_file, host.Path("")).string();
        if (desired == "ACTIVE") want_tree[rel] += entry;
        std::map<std::string, std::string> after = Tree(host.Path(""));
        if (auto backup = after.find(rel + "_backup"); backup != after.end()) {
          EXPECT_TRUE(backup->second == kOwnLines ||
                      backup->second == std::string(kOwnLines) + entry)
              << "backup holds " << backup->second.size() << " bytes";
          after.erase(backup);
        }
        EXPECT_EQ(after.size(), want_tree.size());
        for (const auto& [path, content] : after) {
          auto it = want_tree.find(path);
          if (it == want_tree.end()) {
            ADD_FAILURE() << "unexpected file " << path;
          } else if (it->second != content) {
            ADD_FAILURE() << "changed: " << path;
          }
        }

        // The state directory holds the collection and its backup, and nothing else.
        std::set<std::string> state;
        for (const auto& e : fs::directory_iterator(host.Path("state"))) {
          state.insert(e.path().filename().string());
        }
        EXPECT_EQ(state, (std::set<std::string>{"sessions.json", "sessions.json_backup"}));
        auto reread = sessionrecordwrapper::ReadSessionsCollectionFromDisk(map);
        ASSERT_TRUE(reread.ok()) << reread.error().Text();
        EXPECT_EQ(*reread, synced.collection);
        ++transaction;
      }
    }
  }
}

}  // namespace
}  // namespace vezevodu::sessionsmanager
