// Session entries whose key line a removal disabled in place when there was no space for the
// journal: which lines are a session's key lines, which disabled entries a later edit tidies
// away, and the journal's refusal of a temporary file it did not write, seen from AddSSHKey.
#include "plugins/bastions/internal/sessionsmanager/disabled_entries.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "plugins/bastions/internal/journal/journal.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "plugins/bastions/internal/sessionsmanager/authorized_keys.h"
#include "plugins/bastions/internal/sessionsmanager/tests/test_host.h"

namespace vezevodu::sessionsmanager {
namespace {

namespace fs = std::filesystem;
using testhost::TestHost;
using testutil::ReadText;
using testutil::WriteText;

// Keys whose blobs name their types, as real keys do.
constexpr std::string_view kEd = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOwnKey k1";
constexpr std::string_view kEdOff = "#sh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOwnKey k1";
constexpr std::string_view kRsa = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB k2";
constexpr std::string_view kRsaOff = "#sh-rsa AAAAB3NzaC1yc2EAAAADAQAB k2";
constexpr std::string_view kOpts = "no-pty ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOpt k3";
constexpr std::string_view kOptsOff = "#o-pty ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOpt k3";
constexpr std::string_view kId = "xrid1.bastionsession.zc1.s1";

std::string S(std::string_view a) { return std::string(a); }

TEST(SessionKeyLinesTest, Table) {
  const std::string m = "#" + S(kId);
  struct Case {
    std::string name;
    std::string content;
    std::vector<size_t> want;
  };
  const Case kCases[] = {
      {"entry at the end", "own\n\n" + m + "\n" + S(kEd), {5 + m.size() + 1}},
      {"already disabled", "own\n\n" + m + "\n" + S(kEdOff), {5 + m.size() + 1}},
      {"CRLF, trailing blanks, blank lines between",
       "own\r\n" + m + " \r\n\r\n \r\n" + S(kEd) + " \r\n",
       {5 + m.size() + 3 + 2 + 3}},
      {"two entries of the session",
       m + "\n" + S(kEd) + "\n" + m + "\n" + S(kEd),
       {m.size() + 1, 2 * m.size() + 3 + kEd.size()}},
      {"the key without the marker", "own\n" + S(kEd) + "\n", {}},
      {"another session's marker", "#xrid1.other\n" + S(kEd) + "\n", {}},
      {"another key behind the marker", m + "\n" + S(kRsa) + "\n", {}},
      {"a user's line between marker and key", m + "\nown\n" + S(kEd) + "\n", {}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(SessionKeyLines(c.content, kId, kEd), c.want) << c.name;
  }
}

TEST(CutDisabledEntriesTest, Table) {
  const std::string m = "#" + S(kId);
  struct Case {
    std::string name;
    std::string content;
    // The session whose key is known to the edit (removal), or none (any other edit).
    bool own_known;
    std::string want;
  };
  const Case kCases[] = {
      {"disabled entry at the end", "own\n\n" + m + "\n" + S(kEdOff), false, "own\n"},
      {"disabled entry before another entry",
       "own\n\n" + m + "\n" + S(kRsaOff) + "\n#xrid1.s2\n" + S(kEd), false,
       "own\n\n#xrid1.s2\n" + S(kEd)},
      {"CRLF", "own\r\n\r\n" + m + "\r\n" + S(kEdOff) + "\r\nnext\r\n", false,
       "own\r\n\r\nnext\r\n"},
      {"blank lines between", "own\n\n" + m + "\n\n \n" + S(kEdOff) + "\n", false, "own\n\n"},
      {"at the start of the file", m + "\n" + S(kEdOff) + "\nown\n", false, "own\n"},
      {"two disabled entries", "own\n\n" + m + "\n" + S(kEdOff) + "\n#xrid1.s2\n" + S(kRsaOff),
       false, "own\n"},
      // Never the user's lines.
      {"a user's commented-out key behind a comment", "#old key\n#" + S(kEd) + "\n", false,
       "#old key\n#" + S(kEd) + "\n"},
      {"a disabled-looking line without a marker", "own\n" + S(kEdOff) + "\n", false,
       "own\n" + S(kEdOff) + "\n"},
      {"an enabled entry", "own\n\n" + m + "\n" + S(kEd), true, "own\n\n" + m + "\n" + S(kEd)},
      {"a comment whose blob names another type", m + "\n#sh-rsa AAAAC3NzaC1lZDI1NTE5AAAA\n", false,
       m + "\n#sh-rsa AAAAC3NzaC1lZDI1NTE5AAAA\n"},
      {"a comment that is not base64", m + "\n#sh-rsa not-base64!\n", false,
       m + "\n#sh-rsa not-base64!\n"},
      // A key with options is known only to its own session's removal.
      {"options, any other edit", "own\n\n" + m + "\n" + S(kOptsOff), false,
       "own\n\n" + m + "\n" + S(kOptsOff)},
      {"options, its own removal", "own\n\n" + m + "\n" + S(kOptsOff), true, "own\n"},
  };
  for (const Case& c : kCases) {
    bool cut = false;
    const std::string key = c.name.starts_with("options") ? S(kOpts) : S(kEd);
    const std::string got =
        CutDisabledEntries(c.content, c.own_known ? kId : "", c.own_known ? key : "", &cut);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(cut, got != c.content) << c.name;
  }
}

// The entry of session `id` with `key` for ann.
KeyEntry Session(std::string id, std::string_view key) {
  base::Result<KeyEntry> e = KeyEntry::Make(std::move(id), "ann", std::string(key));
  EXPECT_TRUE(e.ok()) << e.error().Text();
  return *e;
}

class DisabledEntriesTest : public ::testing::Test {
 protected:
  TestHost host_;
  const std::string path_ = host_.KeysFile("ann");
};

// A later journaled edit of the file tidies what an in-place removal left: adding another
// session's key, and removing the session again (which also knows a key with options).
TEST_F(DisabledEntriesTest, ALaterEditTidiesDisabledEntries) {
  const std::string own = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB ann@laptop\n";
  const std::string off = "\n#" + S(kId) + "\n" + S(kEdOff);
  WriteText(path_, own + off);
  ASSERT_TRUE(AddSSHKey(Session("xrid1.s2", kRsa), path_).ok());
  EXPECT_EQ(ReadText(path_), own + "\n#xrid1.s2\n" + S(kRsa));

  WriteText(path_, own + "\n#" + S(kId) + "\n" + S(kOptsOff));
  ASSERT_TRUE(RemoveSSHKey(Session(S(kId), kOpts), path_).ok());
  EXPECT_EQ(ReadText(path_), own);
  // Disabled entries keep a removal verified: the key grants nothing there.
  WriteText(path_, own + off);
  ASSERT_TRUE(RemoveSSHKey(Session(S(kId), kEd), path_).ok());
  EXPECT_EQ(ReadText(path_), own);
}

// A partial "_temp" that the journal did not write, beside a user's file with two keys of
// their own: with or without a backup, adding a session's key keeps the user's lines and
// appends the entry; the partial file is set aside.
TEST_F(DisabledEntriesTest, AddSSHKeyBesideAForeignPartialTemp) {
  const std::string own =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOwn ann@laptop\nssh-rsa AAAAB3NzaC1yc2E ann@desk\n";
  for (const bool with_backup : {false, true}) {
    const std::string what = with_backup ? "with a backup" : "without a backup";
    fs::remove_all(fs::path(path_).parent_path());
    WriteText(path_, own, 0600);
    if (with_backup) WriteText(path_ + "_backup", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOwn\n");
    WriteText(path_ + "_temp", "ssh-rsa PARTIA");
    pluginlogger::ScopedCapture cap;
    ASSERT_TRUE(AddSSHKey(Session(S(kId), kEd), path_).ok()) << what;
    EXPECT_EQ(ReadText(path_), own + "\n#" + S(kId) + "\n" + S(kEd)) << what;
    EXPECT_FALSE(fs::exists(path_ + "_temp")) << what;
    int aside = 0;
    for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path())) {
      if (e.path().filename().string().starts_with("authorized_keys_temp_foreign_")) {
        ++aside;
        EXPECT_EQ(ReadText(e.path().string()), "ssh-rsa PARTIA") << what;
      }
    }
    EXPECT_EQ(aside, 1) << what;
    EXPECT_FALSE(cap.Has("Completed an interrupted update of the file")) << what;
  }
}

}  // namespace
}  // namespace vezevodu::sessionsmanager
