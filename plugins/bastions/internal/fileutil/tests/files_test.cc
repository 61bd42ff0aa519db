/*
 * Runs the file utilities as root on real files in a temp dir and checks what they leave behind:
 * modes, owners, content, inodes, error texts and log records. The sandbox supplies account files,
 * homes for ann and bob and the umask 022, so expected modes follow from that mask unless a test
 * sets its own. A log capture must be constructed before the call whose records it is asked for.
 * The refusal tests check both that the error wraps ErrUnsafePath() and that nothing was created
 * or changed on disk. The last tests use links and shared sticky directories to tell entries that
 * root placed from those a user could have placed.
 */
#include "plugins/bastions/internal/fileutil/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/base/host_paths.h"
#include "plugins/bastions/internal/fileutil/tests/sandbox.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::fileutil {
namespace {

using testing::Sandbox;
using testing::TamperSandbox;

using testutil::kAnnUid;
using testutil::kBobUid;
using testutil::Lstat;
using testutil::MakeDir;
using testutil::ReadText;
using testutil::ScopedUmask;
using testutil::TempDir;
using testutil::WriteText;

// A new fixture is built for each test, so nothing one test writes is seen by the next.
class FilesTest : public ::testing::Test, public Sandbox {};

// Directories start from 0755 and files from 0666, then the umask is taken off: under 027 that
// gives 0750 and 0640. With umask 0 a directory stays 0755 rather than 0777, which the path walk
// would refuse as writable by others.
TEST_F(FilesTest, CreateFileMakesDirectoriesAndFileWithModesUnderTheUmask) {
  struct Case {
    mode_t umask;
    mode_t dir_mode;
    mode_t file_mode;
  };
  const Case kCases[] = {{022, 0755, 0644}, {027, 0750, 0640}, {0, 0755, 0666}};
  for (const Case& c : kCases) {
    ScopedUmask mask(c.umask);
    // The number is printed in decimal, so 022 gives "m18", 027 gives "m23" and 0 gives "m0":
    // every case has its own tree that does not exist yet.
    const std::string root = dir_ / ("m" + std::to_string(c.umask));
    const std::string file = root + "/a/b/c/f";
    ASSERT_TRUE(CreateFile(file, false).ok());
    for (const std::string& d : {root, root + "/a", root + "/a/b", root + "/a/b/c"}) {
      // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a
      // stray one of those would fail the comparison too.
      EXPECT_EQ(Lstat(d).st_mode & 07777, c.dir_mode) << d;
      EXPECT_TRUE(S_ISDIR(Lstat(d).st_mode));
    }
    EXPECT_EQ(Lstat(file).st_mode & 07777, c.file_mode) << std::oct << c.umask;
    EXPECT_EQ(Lstat(file).st_size, 0);
  }
}

// Without permission to overwrite, an existing file is a success with a log record, not an error;
// callers cannot tell the two outcomes apart from the result.
TEST_F(FilesTest, CreateFileOnAnExistingFileHonoursAllowOverwrite) {
  const std::string file = dir_ / "f";
  WriteText(file, "keep");
  {
    pluginlogger::ScopedCapture cap;
    EXPECT_TRUE(CreateFile(file, false).ok());
    EXPECT_EQ(ReadText(file), "keep");
    auto skipped =
        cap.With("Skip creating the file as it already exists and allowOverwrite is set to false");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(*skipped[0].Find("path"), file);
  }
  // The same inode afterwards shows that overwriting empties the file in place instead of
  // replacing it with a new one.
  const ino_t ino = Lstat(file).st_ino;
  EXPECT_TRUE(CreateFile(file, true).ok());
  EXPECT_EQ(ReadText(file), "");
  EXPECT_EQ(Lstat(file).st_ino, ino);
}

// A name without a slash has an empty directory part, and that alone makes the call fail, before
// the file is made in the working directory.
TEST_F(FilesTest, CreateFileOfABareNameFailsOnItsDirectory) {
  pluginlogger::ScopedCapture cap;
  EXPECT_EQ(CreateFile("bare-name-vz", true).Text(), "cannot create empty path directory");
  auto logged = cap.With("Failed to create the directory");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].Find("directoryPath"), "");
  EXPECT_FALSE(IsExist("bare-name-vz"));
}

// One failure gives two records with the same message: the directory step logs it under "path",
// then CreateFile logs it again under "directoryPath". The order and the differing keys are part
// of what is checked.
TEST_F(FilesTest, CreateFileLogsTheDirectorysFailureThenItsOwn) {
  MakeDir(dir_ / "open", 0777);  // no place for the plugin to create anything in
  // The trailing slash matters: both records are expected to hold the directory part of the path
  // with its final slash.
  const std::string dir = dir_ / "open/sub/";
  pluginlogger::ScopedCapture cap;
  EXPECT_FALSE(CreateFile(dir + "f", false).ok());
  auto logged = cap.With("Failed to create the directory");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(*logged[0].Find("path"), dir);
  EXPECT_EQ(logged[0].Find("directoryPath"), nullptr);
  EXPECT_EQ(*logged[1].Find("directoryPath"), dir);
  EXPECT_EQ(*logged[0].Find("error"), *logged[1].Find("error"));
}

TEST_F(FilesTest, CreateFileForUserHandsNewFileAndNewDirectoryToTheUser) {
  MakeDir(home("ann"), 0755, kAnnUid, kAnnUid);
  const std::string keys = home("ann") + "/.ssh/authorized_keys";
  pluginlogger::ScopedCapture cap;
  ASSERT_TRUE(CreateFileForUser(keys, false, "ann").ok());
  for (const std::string& p : {home("ann") + "/.ssh", keys}) {
    EXPECT_EQ(Lstat(p).st_uid, kAnnUid) << p;
    EXPECT_EQ(Lstat(p).st_gid, kAnnUid) << p;
  }
  // A new .ssh gets the ordinary directory mode, 0755 under umask 022, not the 0700 that
  // MakeAnnKeys uses.
  EXPECT_EQ(Lstat(home("ann") + "/.ssh").st_mode & 07777, 0755);
  EXPECT_EQ(Lstat(keys).st_mode & 07777, 0644);
  ASSERT_EQ(cap.With("Creat file").size(), 1u);
  EXPECT_EQ(*cap.With("Creat file")[0].Find("path"), keys);
}

TEST_F(FilesTest, CreateFileForUserLeavesAnExistingFileAlone) {
  const std::string keys = MakeAnnKeys("k1\n");
  // The file was ann's, so it is given to root first; otherwise a call that wrongly handed an
  // existing file to ann would go unnoticed.
  ASSERT_EQ(::chown(keys.c_str(), 0, 0), 0);
  EXPECT_TRUE(CreateFileForUser(keys, false, "ann").ok());
  EXPECT_EQ(Lstat(keys).st_uid, 0u);
  EXPECT_EQ(ReadText(keys), "k1\n");
}

// A directory changes hands only if this call created it, it directly holds the file, and it is
// the user's home or lies inside it. Failing any one of these leaves it root's, as the cases show
// one by one.
TEST_F(FilesTest, CreateFileForUserGivesAwayOnlyADirectoryItCreatedInsideTheHome) {
  // `made` directories exist before the call (root's, 0755); `want_ann` are those that end
  // up ann's. The file itself is always ann's.
  struct Case {
    // All paths are relative to the temp dir of the case's own sandbox.
    std::string name;
    std::vector<std::string> made;
    std::string file;
    std::vector<std::string> want_ann;
    std::vector<std::string> want_root;
  };
  // In the second case home/ann is created too but stays root's, since only .ssh directly holds
  // the file. In the last, "home/ann2" begins with the text "home/ann" yet is a different
  // directory, so comparing plain string prefixes would give the wrong owner.
  const Case kCases[] = {
      {"new .ssh in the home",
       {"home/ann"},
       "home/ann/.ssh/authorized_keys",
       {"home/ann/.ssh"},
       {}},
      {"missing home and .ssh: only the immediate directory",
       {},
       "home/ann/.ssh/authorized_keys",
       {"home/ann/.ssh"},
       {"home/ann"}},
      {"missing home holding the file", {}, "home/ann/authorized_keys", {"home/ann"}, {}},
      {"existing shared directory (/srv/keys/%u)", {"keys"}, "keys/ann", {}, {"keys"}},
      {"missing shared directory (/srv/keys/%u)", {}, "srv/keys/ann", {}, {"srv", "srv/keys"}},
      {"created per-user directory outside the home",
       {},
       "x/y/ann/authorized_keys",
       {},
       {"x", "x/y", "x/y/ann"}},
      {"a sibling whose name starts like the home",
       {},
       "home/ann2/.ssh/keys",
       {},
       {"home/ann2/.ssh"}},
  };
  for (const Case& c : kCases) {
    // Each case needs its own sandbox: directories left by an earlier case would count as existing
    // and change the result. Its account file also puts ann's home inside this temp dir.
    Sandbox sb;
    for (const std::string& d : c.made) MakeDir(sb.dir_ / d, 0755);
    ASSERT_TRUE(CreateFileForUser(sb.dir_ / c.file, false, "ann").ok()) << c.name;
    EXPECT_EQ(Lstat(sb.dir_ / c.file).st_uid, kAnnUid) << c.name;
    for (const std::string& d : c.want_ann) {
      EXPECT_EQ(Lstat(sb.dir_ / d).st_uid, kAnnUid) << c.name << ": " << d;
      EXPECT_EQ(Lstat(sb.dir_ / d).st_gid, kAnnUid) << c.name << ": " << d;
    }
    for (const std::string& d : c.want_root) {
      EXPECT_EQ(Lstat(sb.dir_ / d).st_uid, 0u) << c.name << ": " << d;
      EXPECT_EQ(Lstat(sb.dir_ / d).st_gid, 0u) << c.name << ": " << d;
      EXPECT_EQ(Lstat(sb.dir_ / d).st_mode & 07777, 0755) << c.name << ": " << d;
    }
  }
}

TEST_F(FilesTest, CreateFileForUserGivesNoDirectoryToAUserWhoseHomeIsTheRoot) {
  // Everything lies below "/": such a home cannot make a directory the user's.
  WriteText(paths_.passwd, "ann:x:12345:12345:Ann:/:/bin/bash\n");
  // "keys" is new and directly holds the file, so only the special treatment of a home of "/"
  // keeps it root's.
  ASSERT_TRUE(CreateFileForUser(dir_ / "keys/ann", false, "ann").ok());
  EXPECT_EQ(Lstat(dir_ / "keys").st_uid, 0u);
  EXPECT_EQ(Lstat(dir_ / "keys/ann").st_uid, kAnnUid);
}

// The path's user is ann (12345), so bob's home (12346) belongs to neither root nor her and the
// walk stops there, before .ssh is created.
TEST_F(FilesTest, CreateFileForUserRefusesAnotherUsersDirectory) {
  MakeDir(home("bob"), 0755, kBobUid, kBobUid);
  pluginlogger::ScopedCapture cap;
  base::Error err = CreateFileForUser(home("bob") + "/.ssh/authorized_keys", false, "ann");
  EXPECT_TRUE(err.Is(ErrUnsafePath())) << err.Text();
  EXPECT_FALSE(testutil::Exists(home("bob") + "/.ssh"));
  EXPECT_TRUE(cap.Has("Failed to create file"));
}

// The user is looked up before the path is touched, so a failed lookup leaves no directory behind.
TEST_F(FilesTest, CreateFileForUserOfAnUnknownUserCreatesNothing) {
  pluginlogger::ScopedCapture cap;
  base::Error err = CreateFileForUser(dir_ / "nobody/keys", false, "nosuchuser");
  EXPECT_EQ(err.Text(),
            "error getting user : userName=nosuchuser : Error=user: unknown user nosuchuser");
  EXPECT_TRUE(cap.Has("Failed to get uid gid for user"));
  EXPECT_FALSE(testutil::Exists(dir_ / "nobody"));
}

TEST_F(FilesTest, ReadFileOfAMissingPathIsErrFileNotFoundItself) {
  pluginlogger::ScopedCapture cap;
  for (const std::string& p : {dir_ / "missing", dir_ / "no/such/dir/file"}) {
    base::Result<std::string> r = ReadFile(p);
    // Compared with == and not Is(): the error is returned unwrapped, whether the file or one of
    // its parent directories is missing.
    EXPECT_EQ(r.error(), ErrFileNotFound()) << p;
    EXPECT_EQ(r.error().Text(), "file is not found");
  }
  auto logged = cap.With("Failed to read the file");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(*logged[0].Find("error"), "file is not found");
  EXPECT_EQ(*logged[0].Find("path"), dir_ / "missing");
}

TEST_F(FilesTest, WriteFileReplacesContentAndReadFileReturnsIt) {
  const std::string file = dir_ / "w";
  pluginlogger::ScopedCapture cap;
  ASSERT_TRUE(WriteFile(file, "first, longer content").ok());
  // The second text is shorter on purpose. Without truncation the file would read "second longer
  // content".
  ASSERT_TRUE(WriteFile(file, "second").ok());
  EXPECT_EQ(*ReadFile(file), "second");
  EXPECT_EQ(Lstat(file).st_mode & 07777, 0644);
  auto written = cap.With("Successfully wrote bytes to the file");
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(*written[1].Find("bytes size"), "6");
  // The directory must exist already.
  base::Error err = WriteFile(dir_ / "nodir/w", "x");
  // Unlike CreateFile, WriteFile makes no directories. The message names the directory that could
  // not be opened, not the file.
  EXPECT_EQ(err.Text(), "open " + (dir_ / "nodir") + ": No such file or directory");
  EXPECT_TRUE(cap.Has("Failed to create file while writing to"));
}

// An existing target keeps its own mode and owner (0640, ann). A new one gets 0666 less the umask,
// 0644, and not the source's 0600.
TEST_F(FilesTest, CopyFileCopiesContentOnly) {
  const std::string src = dir_ / "src";
  const std::string dst = dir_ / "dst";
  WriteText(src, "payload", 0600);
  WriteText(dst, "old", 0640);
  ASSERT_EQ(::chown(dst.c_str(), kAnnUid, kAnnUid), 0);
  ASSERT_TRUE(CopyFile(src, dst).ok());
  EXPECT_EQ(ReadText(dst), "payload");
  EXPECT_EQ(Lstat(dst).st_mode & 07777, 0640);
  EXPECT_EQ(Lstat(dst).st_uid, kAnnUid);
  ASSERT_TRUE(CopyFile(src, dir_ / "new").ok());
  EXPECT_EQ(Lstat(dir_ / "new").st_mode & 07777, 0644);
  EXPECT_EQ(Lstat(dir_ / "new").st_uid, 0u);

  pluginlogger::ScopedCapture cap;
  base::Error err = CopyFile(dir_ / "absent", dst);
  EXPECT_EQ(err.Text(), "failed to copy file, source file does not exist at " + (dir_ / "absent"));
  EXPECT_TRUE(cap.Has(err.Text()));
  // A missing source must be noticed before the target is emptied, or the earlier copy would be
  // lost.
  EXPECT_EQ(ReadText(dst), "payload");
}

TEST_F(FilesTest, RemoveFileRemovesFilesLinksAndEmptyDirectoriesAndSkipsMissingOnes) {
  const std::string file = dir_ / "r";
  WriteText(file, "x");
  ASSERT_EQ(::symlink("/etc/passwd", (dir_ / "link").c_str()), 0);
  MakeDir(dir_ / "emptydir");
  pluginlogger::ScopedCapture cap;
  for (const std::string& p : {file, dir_ / "link", dir_ / "emptydir"}) {
    EXPECT_TRUE(RemoveFile(p).ok()) << p;
    EXPECT_FALSE(testutil::Exists(p)) << p;
  }
  // The link was removed, not the file it points to.
  EXPECT_TRUE(testutil::Exists("/etc/passwd"));
  EXPECT_TRUE(RemoveFile(dir_ / "missing").ok());
  EXPECT_TRUE(RemoveFile(dir_ / "no/such/file").ok());
  auto skipped = cap.With("Skip removing the file as it does not exist");
  // Both kinds of missing path, a missing last element and a missing parent, are skipped with
  // success and logged.
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(*skipped[0].Find("path"), dir_ / "missing");
}

TEST_F(FilesTest, IsExistIsFalseOnlyForAbsentPaths) {
  WriteText(dir_ / "plain", "x");
  EXPECT_TRUE(IsExist(dir_ / "plain"));
  EXPECT_TRUE(IsExist(dir_.path()));
  EXPECT_FALSE(IsExist(dir_ / "missing"));
  // A file used as a directory: not "no such file", so it counts as existing.
  EXPECT_TRUE(IsExist(dir_ / "plain/child"));
  // Permission denied counts as existing: ask as an unprivileged user about a path below
  // a directory it cannot search.
  MakeDir(dir_ / "closed", 0700);
  // Root passes permission checks, so the question is asked in a child that gives up its ids for
  // good. It leaves by _exit so that the fixture's cleanup does not run twice. Its status is 0 for
  // "exists", 1 for "absent" and 2 when the ids could not be changed.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the uid is no longer root's, the process may not change its gid.
    if (::setresgid(kAnnUid, kAnnUid, kAnnUid) != 0 ||
        ::setresuid(kAnnUid, kAnnUid, kAnnUid) != 0) {
      ::_exit(2);
    }
    ::_exit(IsExist(dir_ / "closed/anything") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FilesTest, CreateDirectoryCreatesParentsAndAcceptsExistingPaths) {
  ASSERT_TRUE(CreateDirectory(dir_ / "d1/d2/d3").ok());
  EXPECT_TRUE(S_ISDIR(Lstat(dir_ / "d1/d2/d3").st_mode));
  EXPECT_TRUE(CreateDirectory(dir_ / "d1/d2/d3").ok());
  WriteText(dir_ / "file", "x");
  // Success means only that something exists at the path; a regular file is accepted as well.
  EXPECT_TRUE(CreateDirectory(dir_ / "file").ok());
}

TEST_F(FilesTest, ChangeFileOwnerOfFilesAndDirectories) {
  const std::string file = dir_ / "owned";
  WriteText(file, "x");
  MakeDir(dir_ / "owneddir");
  ASSERT_TRUE(ChangeFileOwner(file, "ann").ok());
  ASSERT_TRUE(ChangeFileOwner(dir_ / "owneddir/", "ann").ok());
  EXPECT_EQ(Lstat(file).st_uid, kAnnUid);
  EXPECT_EQ(Lstat(file).st_gid, kAnnUid);
  EXPECT_EQ(Lstat(dir_ / "owneddir").st_uid, kAnnUid);

  pluginlogger::ScopedCapture cap;
  base::Error err = ChangeFileOwner(file, "nosuchuser");
  EXPECT_EQ(err.Text(),
            "error getting user : userName=nosuchuser : Error=user: unknown user nosuchuser");
  auto logged = cap.With("Failed to get uid gid for user");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].Find("username"), "nosuchuser");
  // Only the last element is named here, not the whole path.
  EXPECT_EQ(ChangeFileOwner(dir_ / "absent", "ann").Text(),
            "open absent: No such file or directory");
  EXPECT_TRUE(cap.Has("Failed to change file owner"));
}

TEST_F(FilesTest, ChangeFileOwnerRefusesIdsThatAreNotNumbers) {
  // Host account lines are taken as they stand, so their ids may be anything.
  WriteText(paths_.ostree_booted, "");
  // "odd" is listed only in the host's account file. Its uid starts with digits, so a parser that
  // stopped at the "x" would give the file to uid 12; the whole field must be a number.
  WriteText(paths_.host_passwd, "odd:x:12x:12345::/home/odd:/bin/bash\n");
  const std::string file = dir_ / "f";
  WriteText(file, "x");
  EXPECT_EQ(ChangeFileOwner(file, "odd").Text(), "invalid uid \"12x\" of user odd");
  EXPECT_EQ(Lstat(file).st_uid, 0u);
}

// ---- Paths a user could have tampered with ----------------------------------------------

class TamperTest : public ::testing::Test, public TamperSandbox {};

TEST_F(TamperTest, RemoveFileDoesNotReachThroughAPlantedDirectoryLink) {
  MakeAnnKeys("k\n");
  // The target directory holds a file of the same name, so following the link would delete it. A
  // path merely found missing would return success, so the error also shows that the link itself
  // was refused.
  WriteText(dir_ / "etc/authorized_keys", "ROOT KEYS\n", 0600);
  const std::string ssh = home("ann") + "/.ssh";
  std::filesystem::remove_all(ssh);
  PlantLink(dir_ / "etc", ssh);
  base::Error err = RemoveFile(ssh + "/authorized_keys");
  EXPECT_TRUE(err.Is(ErrUnsafePath())) << err.Text();
  EXPECT_EQ(ReadText(dir_ / "etc/authorized_keys"), "ROOT KEYS\n");
}

TEST_F(FilesTest, ARootStickyDirectoryIsPassedOnlyToRootsOwnEntries) {
  // As /tmp: anyone may add entries, only their owners may rename or remove them.
  const std::string shared = dir_ / "shared";
  // Owned by root, sticky and writable by all: the one kind of writable directory a walk may pass
  // through, and then only to an entry owned by root.
  MakeDir(shared, 01777);
  MakeDir(shared + "/rootdir", 0755);
  WriteText(shared + "/rootdir/f", "root's");
  EXPECT_EQ(*ReadFile(shared + "/rootdir/f"), "root's");
  ASSERT_TRUE(CreateFile(shared + "/rootdir/new/g", false).ok());

  // A user's entry there could be anyone's plant; a file directly in it likewise.
  MakeDir(shared + "/ann", 0755, kAnnUid, kAnnUid);
  WriteText(shared + "/ann/f", "ann's");
  WriteText(shared + "/f", "root's");
  struct Case {
    std::string name;
    base::Error err;
  };
  // The calls run while the table is being built, in the order listed; the loop below only
  // examines their errors.
  const Case kCases[] = {
      {"read below a user's directory", ReadFile(shared + "/ann/f").error()},
      {"create for the user below it", CreateFileForUser(shared + "/ann/g", false, "ann")},
      {"read a file in it", ReadFile(shared + "/f").error()},
      {"write a file in it", WriteFile(shared + "/f", "x")},
      {"create a file in it", CreateFile(shared + "/h", false)},
      {"create for a user in it", CreateFileForUser(shared + "/i", false, "ann")},
  };
  for (const Case& c : kCases)
    EXPECT_TRUE(c.err.Is(ErrUnsafePath())) << c.name << ": " << c.err.Text();
  // A refusal must also come before any truncation or creation, so the old content stays and none
  // of the new names appear.
  EXPECT_EQ(ReadText(shared + "/f"), "root's");
  EXPECT_FALSE(testutil::Exists(shared + "/h"));
  EXPECT_FALSE(testutil::Exists(shared + "/i"));
  EXPECT_FALSE(testutil::Exists(shared + "/ann/g"));
}

TEST_F(FilesTest, ReadFileFollowsALastLinkOnlyWhereOnlyRootCouldHavePlacedIt) {
  WriteText(dir_ / "real", "content");
  // The link is root's and so is its directory, which others cannot write to, so reading may
  // follow it. The same link is still refused for writing.
  ASSERT_EQ(::symlink("real", (dir_ / "alias").c_str()), 0);
  EXPECT_EQ(*ReadFile(dir_ / "alias"), "content");
  // Writes never go through a last link.
  EXPECT_TRUE(WriteFile(dir_ / "alias", "x").Is(ErrUnsafePath()));
  EXPECT_EQ(ReadText(dir_ / "real"), "content");
}

}  // namespace
}  // namespace vezevodu::fileutil
