// Every operation on a user's keys file, of the file utilities and of the journal alike,
// against paths that the user could have tampered with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/base/host_paths.h"
#include "plugins/bastions/internal/fileutil/files.h"
#include "plugins/bastions/internal/fileutil/tests/sandbox.h"
#include "plugins/bastions/internal/journal/journal.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::journal {
namespace {

using namespace fileutil;  // the operations under test beside the journal's own
using fileutil::testing::Sandbox;
using fileutil::testing::TamperSandbox;
using testutil::kAnnUid;
using testutil::kBobUid;
using testutil::Lstat;
using testutil::MakeDir;
using testutil::ReadText;
using testutil::WriteText;

class FilesTest : public ::testing::Test, public Sandbox {};

TEST_F(FilesTest, EmptyPathsFailWithTheirTextsAndLogNothing) {
  pluginlogger::ScopedCapture cap;
  EXPECT_EQ(CreateDirectory("").Text(), "cannot create empty path directory");
  EXPECT_EQ(ChangeFileOwner("", "ann").Text(), "cannot change empty path file");
  EXPECT_EQ(CreateFile("", true).Text(), "cannot create empty path file");
  EXPECT_EQ(CreateFileForUser("", true, "ann").Text(), "cannot create empty path file");
  EXPECT_EQ(WriteFile("", "x").Text(), "cannot write empty path file");
  EXPECT_EQ(ReadFile("").error().Text(), "cannot read empty path file");
  EXPECT_EQ(CopyFile("", "x").Text(),
            "both source and destination files need to be non-empty paths");
  EXPECT_EQ(CopyFile("x", "").Text(),
            "both source and destination files need to be non-empty paths");
  EXPECT_EQ(RemoveFile("").Text(), "cannot remove empty path file");
  EXPECT_EQ(SafeUpdateFile("", "x").Text(), "cannot Safe update empty path file");
  EXPECT_TRUE(cap.entries().empty());
}

// ---- Paths a user could have tampered with ----------------------------------------------

// Every operation that the authorized keys work uses, on ann's file.
struct Operation {
  std::string name;
  std::function<base::Error(const std::string& keys)> run;
};

std::vector<Operation> KeyOperations() {
  return {
      {"ReadFile", [](const std::string& p) { return ReadFile(p).error(); }},
      {"ReadJournaledFile", [](const std::string& p) { return ReadJournaledFile(p).error(); }},
      {"WriteFile", [](const std::string& p) { return WriteFile(p, "attacker\n"); }},
      {"SafeUpdateFile", [](const std::string& p) { return SafeUpdateFile(p, "attacker\n"); }},
      {"SafeEditFile",
       [](const std::string& p) {
         return SafeEditFile(p,
                             [](const std::string& c) -> base::Result<std::optional<std::string>> {
                               return std::optional<std::string>(c + "attacker\n");
                             });
       }},
      {"CreateFileForUser", [](const std::string& p) { return CreateFileForUser(p, true, "ann"); }},
      {"ChangeFileOwner", [](const std::string& p) { return ChangeFileOwner(p, "ann"); }},
      {"CopyFile to", [](const std::string& p) { return CopyFile("/etc/hostname", p); }},
      {"CopyFile from", [](const std::string& p) { return CopyFile(p, p + "_copy"); }},
  };
}

class TamperTest : public ::testing::Test, public TamperSandbox {};

TEST_F(TamperTest, PlantedLinksAndLinkedFilesAreRefusedWithoutTouchingTheTarget) {
  struct Attack {
    std::string name;
    std::function<void(TamperSandbox&, const std::string& keys)> plant;
    // The operations that open the planted object; empty for all of them.
    std::vector<std::string> ops;
  };
  const std::vector<std::string> kAll;
  const std::vector<std::string> kBackupUsers = {"SafeUpdateFile", "SafeEditFile"};
  const std::vector<std::string> kTempUsers = {"SafeUpdateFile", "SafeEditFile",
                                               "ReadJournaledFile"};
  const Attack kAttacks[] = {
      {"file is a symlink",
       [](TamperSandbox& t, const std::string& keys) {
         ::unlink(keys.c_str());
         t.PlantLink(t.target_, keys);
       },
       kAll},
      {"_backup is a symlink",
       [](TamperSandbox& t, const std::string& keys) { t.PlantLink(t.target_, keys + "_backup"); },
       kBackupUsers},
      {"_temp is a symlink",
       [](TamperSandbox& t, const std::string& keys) { t.PlantLink(t.target_, keys + "_temp"); },
       kTempUsers},
      {".ssh is a symlink to a root directory",
       [](TamperSandbox& t, const std::string&) {
         // etc/authorized_keys stands for a root-owned file of the same name.
         WriteText(t.dir_ / "etc/authorized_keys", "ROOT KEYS\n", 0600);
         const std::string ssh = t.home("ann") + "/.ssh";
         std::filesystem::remove_all(ssh);
         t.PlantLink(t.dir_ / "etc", ssh);
       },
       kAll},
      {"file is a hard link",
       [](TamperSandbox& t, const std::string& keys) {
         ::unlink(keys.c_str());
         ASSERT_EQ(::link(t.target_.c_str(), keys.c_str()), 0);
       },
       kAll},
      {"_backup is a hard link",
       [](TamperSandbox& t, const std::string& keys) {
         ASSERT_EQ(::link(t.target_.c_str(), (keys + "_backup").c_str()), 0);
       },
       kBackupUsers},
      {"_temp is a hard link",
       [](TamperSandbox& t, const std::string& keys) {
         ASSERT_EQ(::link(t.target_.c_str(), (keys + "_temp").c_str()), 0);
       },
       kTempUsers},
  };
  for (const Attack& attack : kAttacks) {
    for (const Operation& op : KeyOperations()) {
      const bool companion = !attack.ops.empty();
      if (companion &&
          std::find(attack.ops.begin(), attack.ops.end(), op.name) == attack.ops.end()) {
        continue;
      }
      TamperSandbox t;
      const std::string keys = t.MakeAnnKeys("ann-key\n");
      attack.plant(t, keys);
      const std::string what = attack.name + " / " + op.name;
      pluginlogger::ScopedCapture cap;
      base::Error err = op.run(keys);
      EXPECT_TRUE(err.Is(ErrUnsafePath())) << what << ": " << err.Text();
      t.ExpectTargetUntouched(what);
      if (attack.name.starts_with(".ssh")) {
        EXPECT_EQ(ReadText(t.dir_ / "etc/authorized_keys"), "ROOT KEYS\n") << what;
        EXPECT_EQ(Lstat(t.dir_ / "etc/authorized_keys").st_uid, 0u) << what;
        EXPECT_EQ(Lstat(t.dir_ / "etc").st_uid, 0u) << what;
      }
      if (companion) {
        EXPECT_EQ(ReadText(keys), "ann-key\n") << what;
      }
      // The refusal is logged like any failure of the operation.
      EXPECT_FALSE(cap.entries().empty()) << what;
    }
  }
}

TEST_F(TamperTest, SpecialFilesAndOpenDirectoriesAreRefused) {
  struct Case {
    std::string name;
    std::function<void(TamperSandbox&, const std::string& keys)> setup;
  };
  const Case kCases[] = {
      {"FIFO as the file",  // would block a read forever
       [](TamperSandbox&, const std::string& keys) {
         ::unlink(keys.c_str());
         ASSERT_EQ(::mkfifo(keys.c_str(), 0600), 0);
         ASSERT_EQ(::chown(keys.c_str(), kAnnUid, kAnnUid), 0);
       }},
      {"directory as the file",
       [](TamperSandbox&, const std::string& keys) {
         ::unlink(keys.c_str());
         MakeDir(keys, 0700, kAnnUid, kAnnUid);
       }},
      {"group-writable .ssh",
       [](TamperSandbox& t, const std::string&) {
         ::chmod((t.home("ann") + "/.ssh").c_str(), 0770);
       }},
      {"world-writable home",
       [](TamperSandbox& t, const std::string&) { ::chmod(t.home("ann").c_str(), 0777); }},
      {"world-writable .ssh with the sticky bit",
       [](TamperSandbox& t, const std::string&) {
         ::chmod((t.home("ann") + "/.ssh").c_str(), 01777);
       }},
      {"group-writable home with the sticky bit",
       [](TamperSandbox& t, const std::string&) { ::chmod(t.home("ann").c_str(), 01775); }},
      {"root's sticky world-writable .ssh (a shared keys directory)",
       [](TamperSandbox& t, const std::string&) { MakeDir(t.home("ann") + "/.ssh", 01777, 0, 0); }},
      {"the home in root's sticky world-writable directory",
       [](TamperSandbox& t, const std::string&) { MakeDir(t.dir_ / "home", 01777, 0, 0); }},
      {".ssh owned by another user",
       [](TamperSandbox& t, const std::string&) {
         ASSERT_EQ(::chown((t.home("ann") + "/.ssh").c_str(), kBobUid, kBobUid), 0);
       }},
      {"file owned by another user",
       [](TamperSandbox&, const std::string& keys) {
         ASSERT_EQ(::chown(keys.c_str(), kBobUid, kBobUid), 0);
       }},
  };
  for (const Case& c : kCases) {
    for (const Operation& op : KeyOperations()) {
      // A directory may be given away; that is what ChangeFileOwner is for.
      if (c.name == "directory as the file" && op.name == "ChangeFileOwner") continue;
      TamperSandbox t;
      const std::string keys = t.MakeAnnKeys("ann-key\n");
      c.setup(t, keys);
      base::Error err = op.run(keys);
      EXPECT_TRUE(err.Is(ErrUnsafePath())) << c.name << " / " << op.name << ": " << err.Text();
    }
  }
}

TEST_F(TamperTest, DotDotElementsAreRefused) {
  const std::string keys = MakeAnnKeys("k\n");
  const std::string sneaky = home("ann") + "/.ssh/../../../etc/secret";
  EXPECT_TRUE(ReadFile(sneaky).error().Is(ErrUnsafePath()));
  EXPECT_TRUE(SafeUpdateFile(sneaky, "x").Is(ErrUnsafePath()));
  ExpectTargetUntouched("..");
  // A NUL byte would cut the path short at the system call.
  const std::string cut = keys + std::string("\0/../x", 6);
  EXPECT_TRUE(WriteFile(cut, "x").Is(ErrUnsafePath()));
  EXPECT_EQ(ReadText(keys), "k\n");
}

TEST_F(FilesTest, LinksThatOnlyRootCouldHavePlacedAreFollowed) {
  // Like /home -> /data/home: a root-owned link in a directory only root can change.
  MakeDir(dir_ / "data");
  MakeDir(dir_ / "data/homes");
  ASSERT_EQ(::symlink("data/homes", (dir_ / "homes").c_str()), 0);
  const std::string keys = dir_ / "homes/ann/.ssh/authorized_keys";
  MakeDir(dir_ / "data/homes/ann", 0755, kAnnUid, kAnnUid);
  ASSERT_TRUE(CreateFileForUser(keys, false, "ann").ok());
  ASSERT_TRUE(SafeUpdateFile(keys, "k1\n").ok());
  EXPECT_EQ(ReadText(dir_ / "data/homes/ann/.ssh/authorized_keys"), "k1\n");
  EXPECT_EQ(*ReadFile(keys), "k1\n");

  // The same link inside a directory a user can change is refused, although root owns it:
  // it might be a hard link to one of root's links elsewhere.
  MakeDir(dir_ / "data/homes/ann/sub", 0755, kAnnUid, kAnnUid);
  ASSERT_EQ(::symlink(".ssh", (dir_ / "data/homes/ann/keysdir").c_str()), 0);
  EXPECT_TRUE(ReadFile(dir_ / "homes/ann/keysdir/authorized_keys").error().Is(ErrUnsafePath()));
}

}  // namespace
}  // namespace vezevodu::journal
