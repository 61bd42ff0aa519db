// The in-place journal of SafeUpdateFile / SafeEditFile: content, companions, failures,
// crashes and concurrent edits.
#include "plugins/bastions/internal/journal/journal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "plugins/bastions/internal/fileutil/files.h"
#include "plugins/bastions/internal/journal/tests/step_file_ops.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "tools/testutil/oracles.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::journal {
namespace {

using fileutil::ErrFileNotFound;
using fileutil::ErrFileTooLarge;
using fileutil::ErrUnsafePath;
using fileutil::kMaxUserFileBytes;

using testutil::AppendText;
using testutil::Exists;
using testutil::kAnnUid;
using testutil::Lstat;
using testutil::ReadText;
using testutil::ScopedUmask;
using testutil::TempDir;
using testutil::WriteText;

using testing::StepFileOps;

using EditResult = base::Result<std::optional<std::string>>;

constexpr std::string_view kMsgSetAside =
    "Set aside a temporary file that is not a complete update of this journal; the file is "
    "left as it is";

std::string Sha256Hex(std::string_view data) {
  std::string hex;
  for (unsigned char b : testutil::Sha256(data)) hex += fmt::format("{:02x}", b);
  return hex;
}

// What the journal writes into P_temp for an update of P from `before` to `next`: `next` and
// the trailer that proves it (journal.h), spelt out here from the file's layout (sizes as 20
// digits, digests as lower-case hex) with the reference digest. Planted, it stands for an
// interrupted update without stopping a process.
std::string JournalTempContent(std::string_view next, std::string_view before) {
  return fmt::format("{}\n#rewrite-journal-v1 {:020} {} {:020} {}\n", next, next.size(),
                     Sha256Hex(next), before.size(), Sha256Hex(before));
}

// Appends a session entry, as the authorized keys work does.
FileEdit AppendEntry(std::string entry, int* calls = nullptr) {
  return [entry = std::move(entry), calls](const std::string& current) -> EditResult {
    if (calls != nullptr) ++*calls;
    return std::optional<std::string>(current + entry);
  };
}

class SafeUpdateTest : public ::testing::Test {
 public:
  SafeUpdateTest() : umask_(022), path_(dir_ / "authorized_keys") {}

  // P owned by ann with mode 0600, as a user's keys file is.
  void MakeFile(std::string_view content) {
    WriteText(path_, content, 0600);
    ASSERT_EQ(::chown(path_.c_str(), kAnnUid, kAnnUid), 0);
    before_ = Lstat(path_);
  }

  void ExpectSameInodeOwnerMode() {
    const struct stat now = Lstat(path_);
    EXPECT_EQ(now.st_ino, before_.st_ino);
    EXPECT_EQ(now.st_uid, kAnnUid);
    EXPECT_EQ(now.st_mode & 07777, 0600);
  }

  std::string backup() const { return path_ + "_backup"; }
  std::string temp() const { return path_ + "_temp"; }

  // The contents of the P_temp files set aside ("authorized_keys_temp_foreign_<stamp>...").
  std::vector<std::string> Foreign() const {
    std::vector<std::string> out;
    for (const std::string& name : dir_.List()) {
      if (name.starts_with("authorized_keys_temp_foreign_")) out.push_back(ReadText(dir_ / name));
    }
    return out;
  }

  TempDir dir_;
  ScopedUmask umask_;
  std::string path_;
  struct stat before_ {};
};

TEST_F(SafeUpdateTest, TwoUpdatesInARow) {
  MakeFile("X");
  pluginlogger::ScopedCapture cap;
  ASSERT_TRUE(SafeUpdateFile(path_, "A").ok());
  EXPECT_EQ(ReadText(path_), "A");
  EXPECT_EQ(ReadText(backup()), "X");
  EXPECT_FALSE(Exists(temp()));
  ASSERT_TRUE(SafeUpdateFile(path_, "B").ok());
  EXPECT_EQ(ReadText(path_), "B");
  EXPECT_EQ(ReadText(backup()), "A");
  EXPECT_FALSE(Exists(temp()));
  ExpectSameInodeOwnerMode();
  // The companions are the plugin's own files with the creation mode.
  EXPECT_EQ(Lstat(backup()).st_uid, 0u);
  EXPECT_EQ(Lstat(backup()).st_mode & 07777, 0644);
  EXPECT_TRUE(cap.With("Error encountered during removing").empty());
}

TEST_F(SafeUpdateTest, AMissingFileIsNotCreated) {
  pluginlogger::ScopedCapture cap;
  base::Error err = SafeUpdateFile(path_, "A");
  EXPECT_EQ(err.Text(), "error encountered during creating backup copy of path: " + path_ +
                            ", error failed to copy file, source file does not exist at " + path_);
  EXPECT_TRUE(cap.Has("failed to copy file, source file does not exist at " + path_));
  EXPECT_TRUE(err.Is(ErrFileNotFound()));
  EXPECT_TRUE(SafeEditFile(path_, AppendEntry("x")).Is(ErrFileNotFound()));
  EXPECT_FALSE(Exists(path_));
  EXPECT_FALSE(Exists(backup()));
  EXPECT_FALSE(Exists(temp()));
}

TEST_F(SafeUpdateTest, EditSeesTheCurrentContent) {
  MakeFile("ann-key\n");
  ASSERT_TRUE(SafeEditFile(path_, AppendEntry("\n#S1\nK1")).ok());
  EXPECT_EQ(ReadText(path_), "ann-key\n\n#S1\nK1");
  EXPECT_EQ(ReadText(backup()), "ann-key\n");
  ExpectSameInodeOwnerMode();
}

TEST_F(SafeUpdateTest, AnEditWithNothingToChangeWritesNothing) {
  MakeFile("ann-key\n");
  ASSERT_TRUE(SafeEditFile(path_, [](const std::string&) -> EditResult {
                return std::optional<std::string>();
              }).ok());
  EXPECT_FALSE(Exists(backup()));
  EXPECT_FALSE(Exists(temp()));
  EXPECT_EQ(Lstat(path_).st_mtim.tv_nsec, before_.st_mtim.tv_nsec);
}

TEST_F(SafeUpdateTest, TheEditsOwnErrorIsReturnedItself) {
  MakeFile("ann-key\n");
  const base::Error mine = base::Error::New("session id absent");
  base::Error err = SafeEditFile(path_, [&](const std::string&) -> EditResult { return mine; });
  EXPECT_EQ(err, mine);
  EXPECT_EQ(ReadText(path_), "ann-key\n");
  EXPECT_FALSE(Exists(temp()));
}

TEST_F(SafeUpdateTest, AFailedRewriteLeavesTheOldContent) {
  MakeFile("ann-key-1\nann-key-2\n");
  const base::Error injected = base::Error::New("no space left on device (injected)");
  StepFileOps ops;
  ops.rewrite = StepFileOps::Midway([&](const std::string&) { return injected; });
  pluginlogger::ScopedCapture cap;
  base::Error err = SafeUpdateFile(path_, "entirely different and longer new content\n", ops);
  EXPECT_EQ(err.Text(), "error encountered during copying " + temp() + " to " + path_ +
                            ", error: no space left on device (injected)");
  EXPECT_TRUE(err.Is(injected));
  EXPECT_EQ(ReadText(path_), "ann-key-1\nann-key-2\n");
  EXPECT_EQ(ReadText(backup()), "ann-key-1\nann-key-2\n");
  // The failed update must not be completed later.
  EXPECT_FALSE(Exists(temp()));
  ExpectSameInodeOwnerMode();
  EXPECT_TRUE(cap.Has("Failed to write bytes to the file"));
}

// Fails the `nth` call (from 1) of one file operation with `err`, as the system would.
class FailingFileOps : public FileOpsWrapper {
 public:
  FailingFileOps(std::string_view op, int nth, int err) : op_(op), nth_(nth), err_(err) {}

  base::Error WriteAllAt(int fd, std::string_view data, off_t offset) override {
    if (Fails("WriteAllAt")) return base::PosixError("write", err_);
    return FileOpsWrapper::WriteAllAt(fd, data, offset);
  }
  base::Error Fsync(int fd, std::string_view what) override {
    if (Fails("Fsync")) return base::PosixError("fsync", err_);
    return FileOpsWrapper::Fsync(fd, what);
  }
  int OpenAt(int dir, const std::string& name, int flags, mode_t mode) override {
    return Fails("OpenAt") ? Refuse() : FileOpsWrapper::OpenAt(dir, name, flags, mode);
  }
  int LinkAt(int old_dir, const std::string& old_name, int new_dir, const std::string& new_name,
             int flags) override {
    return Fails("LinkAt") ? Refuse()
                           : FileOpsWrapper::LinkAt(old_dir, old_name, new_dir, new_name, flags);
  }
  int UnlinkAt(int dir, const std::string& name) override {
    return Fails("UnlinkAt") ? Refuse() : FileOpsWrapper::UnlinkAt(dir, name);
  }

 private:
  bool Fails(std::string_view op) { return op == op_ && ++calls_ == nth_; }
  int Refuse() {
    errno = err_;
    return -1;
  }

  std::string op_;
  int nth_;
  int err_;
  int calls_ = 0;
};

// A fault at each step of an update: the file is left with its old content, or with the new
// one once it was completely written, and no P_temp is left that a later recovery could apply
// over another content; a lack of space is told as such (a removal then disables its lines in
// place instead).
TEST_F(SafeUpdateTest, AFaultAtAnyStepLeavesTheOldOrTheNewContent) {
  const std::string old_content = "ann-key-1\nann-key-2\n";
  const std::string new_content = "new-key\n";
  constexpr std::string_view kBackupFailed = "error encountered during creating backup copy";
  constexpr std::string_view kTempFailed = "error encountered during writing path";
  constexpr std::string_view kRewriteFailed = "error encountered during copying";
  struct Case {
    std::string_view step;
    std::string_view op;
    int nth;
    int err;
    std::string_view want_error;  // how the error begins, naming the step; empty: none
    bool want_new;
    bool want_temp;
  };
  // The calls of an update, in order: the backup's truncation, write and fsync; P_temp
  // opened unnamed, written, fsynced and linked, then the directory fsynced; P rewritten
  // (write, truncation, fsync); P_temp unlinked and the directory fsynced.
  const Case kCases[] = {
      {"backup written", "WriteAllAt", 1, ENOSPC, kBackupFailed, false, false},
      {"P_temp opened", "OpenAt", 1, ENOSPC, kTempFailed, false, false},
      {"P_temp written", "WriteAllAt", 2, ENOSPC, kTempFailed, false, false},
      {"P_temp fsynced", "Fsync", 2, EIO, kTempFailed, false, false},
      {"P_temp linked", "LinkAt", 1, EDQUOT, kTempFailed, false, false},
      {"P rewritten", "WriteAllAt", 3, EIO, kRewriteFailed, false, false},
      {"P fsynced", "Fsync", 4, EIO, kRewriteFailed, false, false},
      {"P_temp removed", "UnlinkAt", 1, EIO, "", true, true},
  };
  for (const Case& c : kCases) {
    ::unlink(temp().c_str());
    MakeFile(old_content);
    FailingFileOps ops(c.op, c.nth, c.err);
    pluginlogger::ScopedCapture cap;
    base::Error err = SafeUpdateFile(path_, new_content, ops);
    EXPECT_EQ(err.Text().substr(0, c.want_error.size()), c.want_error) << c.step;
    EXPECT_EQ(err.ok(), c.want_error.empty()) << c.step << ": " << err.Text();
    EXPECT_EQ(IsOutOfSpace(err), c.err == ENOSPC || c.err == EDQUOT) << c.step;
    EXPECT_EQ(ReadText(path_), c.want_new ? new_content : old_content) << c.step;
    EXPECT_EQ(Exists(temp()), c.want_temp) << c.step;
    ExpectSameInodeOwnerMode();
    // What is left is dealt with by the next operation, which reads the new content.
    if (c.want_temp) {
      EXPECT_EQ(*ReadJournaledFile(path_), new_content) << c.step;
    }
    EXPECT_FALSE(Exists(temp())) << c.step;
  }
}

// Runs `update` on file operations that stop in the middle of rewriting P, in a child process
// that is then killed with SIGKILL, leaving P half-written.
void KillMidRewrite(const std::function<void(FileOps&)>& update) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    StepFileOps ops;
    ops.rewrite = StepFileOps::Midway([&](const std::string&) {
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
      return base::Error();
    });
    update(ops);
    ::_exit(3);  // not reached
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
}

TEST_F(SafeUpdateTest, AKilledRewriteIsCompletedByTheNextOperation) {
  const std::string old_content = "ann-key-1\nann-key-2\nann-key-3\n";
  // Shorter than the old content and different from its first byte on, so that the
  // half-written file is neither old nor new.
  const std::string new_content = "new-key\n";
  struct Next {
    std::string name;
    std::function<void(SafeUpdateTest&)> run;
    std::string want;
  };
  const Next kNext[] = {
      {"ReadJournaledFile",
       [&](SafeUpdateTest& t) { EXPECT_EQ(*ReadJournaledFile(t.path_), new_content); },
       new_content},
      {"RecoverFile", [](SafeUpdateTest& t) { EXPECT_TRUE(RecoverFile(t.path_).ok()); },
       new_content},
      {"SafeEditFile",
       [](SafeUpdateTest& t) { EXPECT_TRUE(SafeEditFile(t.path_, AppendEntry("\n#S2\nK2")).ok()); },
       new_content + "\n#S2\nK2"},
      {"SafeUpdateFile",
       [](SafeUpdateTest& t) {
         // Its content was computed without the completed update: it must not be written.
         base::Error err = SafeUpdateFile(t.path_, "stale");
         EXPECT_TRUE(err.Is(ErrFileChanged())) << err.Text();
       },
       new_content},
  };
  for (const Next& next : kNext) {
    SafeUpdateTest* t = this;
    ::unlink(backup().c_str());
    MakeFile(old_content);
    KillMidRewrite([&](FileOps& ops) { (void)SafeUpdateFile(t->path_, new_content, ops); });
    const std::string torn = ReadText(path_);
    ASSERT_NE(torn, old_content) << next.name;
    ASSERT_NE(torn, new_content) << next.name;
    ASSERT_TRUE(Exists(temp())) << next.name;
    pluginlogger::ScopedCapture cap;
    next.run(*this);
    EXPECT_EQ(ReadText(path_), next.want) << next.name;
    EXPECT_FALSE(Exists(temp())) << next.name;
    EXPECT_TRUE(cap.Has("Completed an interrupted update of the file")) << next.name;
    ExpectSameInodeOwnerMode();
  }
}

TEST_F(SafeUpdateTest, AKilledEditIsCompletedBeforeTheNextEdit) {
  // The rewrite stops halfway through the new content, inside the added entry.
  MakeFile("k\n");
  KillMidRewrite([&](FileOps& ops) {
    (void)SafeEditFile(path_, AppendEntry("\n#S1\nK1-long-key-material"), ops);
  });
  ASSERT_EQ(ReadText(path_), "k\n\n#S1\nK1-lon");
  ASSERT_TRUE(Exists(temp()));
  ASSERT_TRUE(SafeEditFile(path_, AppendEntry("\n#S2\nK2")).ok());
  EXPECT_EQ(ReadText(path_), "k\n\n#S1\nK1-long-key-material\n#S2\nK2");
}

TEST_F(SafeUpdateTest, AKillBeforeTheFileVisiblyChangedLeavesItAsItWas) {
  // Adding rewrites the unchanged beginning first; killed there, P still equals P_backup,
  // so the update is dropped and P keeps its complete old content.
  MakeFile("ann-key-1\nann-key-2\n");
  KillMidRewrite([&](FileOps& ops) { (void)SafeEditFile(path_, AppendEntry("\n#S1\nK1"), ops); });
  ASSERT_TRUE(Exists(temp()));
  EXPECT_EQ(*ReadJournaledFile(path_), "ann-key-1\nann-key-2\n");
  EXPECT_FALSE(Exists(temp()));
}

TEST_F(SafeUpdateTest, AnUnfinishedTempBesideAnUntouchedFileIsSetAside) {
  // A partial P_temp beside P as it was (an interrupted write where unnamed files are not
  // available, or another tool): it proves nothing, so it is kept aside and P stays.
  MakeFile("ann-key\n");
  WriteText(backup(), "ann-key\n");
  WriteText(temp(), "ann-k");
  pluginlogger::ScopedCapture cap;
  EXPECT_EQ(*ReadJournaledFile(path_), "ann-key\n");
  EXPECT_FALSE(Exists(temp()));
  EXPECT_EQ(Foreign(), std::vector<std::string>{"ann-k"});
  EXPECT_TRUE(cap.Has(kMsgSetAside));
}

TEST_F(SafeUpdateTest, ATempWithoutItsFileNeverLandsInANewFile) {
  // The journal's own is removed; any other is set aside.
  WriteText(temp(), JournalTempContent("old keys of a file that was deleted\n", "k\n"));
  EXPECT_TRUE(RecoverFile(path_).ok());
  EXPECT_FALSE(Exists(temp()));
  EXPECT_FALSE(Exists(path_));
  EXPECT_TRUE(Foreign().empty());
  WriteText(temp(), "old keys of a file that was deleted\n");
  EXPECT_TRUE(RecoverFile(path_).ok());
  EXPECT_FALSE(Exists(temp()));
  EXPECT_FALSE(Exists(path_));
  EXPECT_EQ(Foreign(), std::vector<std::string>{"old keys of a file that was deleted\n"});
}

// A P_temp that the journal did not write, or not completely, never replaces the user's file:
// it is set aside, and the operation goes on with P as it is.
TEST_F(SafeUpdateTest, AForeignPartialTempBesideAnEditedFileIsSetAside) {
  const std::string own =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOwn ann@laptop\nssh-rsa AAAAB3Nz ann@desk\n";
  struct Op {
    std::string name;
    std::function<void(SafeUpdateTest&)> run;
    std::string want;
  };
  const Op kOps[] = {
      {"ReadJournaledFile", [&](SafeUpdateTest& t) { EXPECT_EQ(*ReadJournaledFile(t.path_), own); },
       own},
      {"RecoverFile", [](SafeUpdateTest& t) { EXPECT_TRUE(RecoverFile(t.path_).ok()); }, own},
      {"SafeEditFile",
       [](SafeUpdateTest& t) { EXPECT_TRUE(SafeEditFile(t.path_, AppendEntry("\n#S1\nK1")).ok()); },
       own + "\n#S1\nK1"},
      {"SafeUpdateFile",
       [](SafeUpdateTest& t) { EXPECT_TRUE(SafeUpdateFile(t.path_, "new\n").ok()); }, "new\n"},
  };
  struct Plant {
    std::string name;
    // The backup beside P, if any.
    std::optional<std::string> backup;
    // The foreign P_temp and its owner.
    std::string temp;
    uid_t owner;
  };
  const Plant kPlants[] = {
      {"partial, no backup", std::nullopt, "ssh-rsa PARTIA", 0},
      {"partial, older backup", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOwn ann@laptop\n",
       "ssh-rsa PARTIA", 0},
      {"partial, backup equal to the file", own, "ssh-rsa PARTIA", 0},
      {"complete text without a trailer", std::nullopt, "ssh-rsa AAAAB3Nz only\n", 0},
      {"a journal trailer, planted by the user", std::nullopt,
       JournalTempContent("ssh-rsa AAAAB3Nz planted\n", own), kAnnUid},
      {"a journal trailer whose content was cut", own,
       JournalTempContent("ssh-rsa AAAAB3Nz cut\n", own).substr(3), 0},
  };
  for (const Plant& plant : kPlants) {
    for (const Op& op : kOps) {
      const std::string what = plant.name + " / " + op.name;
      for (const std::string& name : dir_.List()) ::unlink((dir_ / name).c_str());
      MakeFile(own);
      if (plant.backup) WriteText(backup(), *plant.backup);
      WriteText(temp(), plant.temp);
      ASSERT_EQ(::chown(temp().c_str(), plant.owner, plant.owner), 0);
      pluginlogger::ScopedCapture cap;
      op.run(*this);
      EXPECT_EQ(ReadText(path_), op.want) << what;
      EXPECT_FALSE(Exists(temp())) << what;
      EXPECT_EQ(Foreign(), std::vector<std::string>{plant.temp}) << what;
      const auto set_aside = cap.With(kMsgSetAside);
      ASSERT_EQ(set_aside.size(), 1u) << what;
      const std::string* moved = set_aside[0].Find("movedTo");
      ASSERT_NE(moved, nullptr) << what;
      EXPECT_TRUE(moved->starts_with(temp() + "_foreign_")) << what << ": " << *moved;
      EXPECT_FALSE(cap.Has("Completed an interrupted update of the file")) << what;
      ExpectSameInodeOwnerMode();
    }
  }
}

// The journal's own P_temp (planted here as the journal writes it) against what P and
// P_backup hold: rolled forward only over a torn P with the backup in place.
TEST_F(SafeUpdateTest, OnlyAProvenTempIsRolledForwardAndOnlyOverATornFile) {
  const std::string before = "ann-key-1\nann-key-2\n";
  const std::string next = "new-key-1\n\n#S1\nK1\n";
  // What a rewrite killed halfway leaves: the first half of `next` over `before`.
  const std::string torn = next.substr(0, next.size() / 2) + before.substr(next.size() / 2);
  ASSERT_NE(torn, before);
  ASSERT_NE(torn, next);
  enum class Want { kDropped, kRolledForward, kSetAside };
  struct Case {
    std::string name;
    std::string p;
    std::optional<std::string> backup;
    std::string temp;
    Want want;
  };
  const Case kCases[] = {
      {"P untouched", before, before, JournalTempContent(next, before), Want::kDropped},
      {"P untouched, no backup", before, std::nullopt, JournalTempContent(next, before),
       Want::kDropped},
      {"P complete", next, before, JournalTempContent(next, before), Want::kRolledForward},
      {"P torn, backup in place", torn, before, JournalTempContent(next, before),
       Want::kRolledForward},
      {"P torn, no backup", torn, std::nullopt, JournalTempContent(next, before), Want::kSetAside},
      {"P torn, backup of another content", torn, "other\n", JournalTempContent(next, before),
       Want::kSetAside},
      {"P edited by its user since", before + "ann-key-3\n", before,
       JournalTempContent(next, before), Want::kSetAside},
      {"P torn, then one byte changed", "X" + torn.substr(1), before,
       JournalTempContent(next, before), Want::kSetAside},
      {"one byte of the content changed", torn, before,
       "X" + JournalTempContent(next, before).substr(1), Want::kSetAside},
  };
  for (const Case& c : kCases) {
    for (const std::string& name : dir_.List()) ::unlink((dir_ / name).c_str());
    MakeFile(c.p);
    if (c.backup) WriteText(backup(), *c.backup);
    WriteText(temp(), c.temp);
    pluginlogger::ScopedCapture cap;
    ASSERT_TRUE(RecoverFile(path_).ok()) << c.name;
    EXPECT_FALSE(Exists(temp())) << c.name;
    switch (c.want) {
      case Want::kDropped:
        EXPECT_EQ(ReadText(path_), c.p) << c.name;
        EXPECT_TRUE(Foreign().empty()) << c.name;
        EXPECT_TRUE(cap.Has("Dropped the unfinished update of the file")) << c.name;
        break;
      case Want::kRolledForward:
        EXPECT_EQ(ReadText(path_), next) << c.name;
        EXPECT_TRUE(Foreign().empty()) << c.name;
        EXPECT_TRUE(cap.Has("Completed an interrupted update of the file")) << c.name;
        break;
      case Want::kSetAside:
        EXPECT_EQ(ReadText(path_), c.p) << c.name;
        EXPECT_EQ(Foreign(), std::vector<std::string>{c.temp}) << c.name;
        EXPECT_TRUE(cap.Has(kMsgSetAside)) << c.name;
        break;
    }
    ExpectSameInodeOwnerMode();
  }
}

TEST_F(SafeUpdateTest, EveryTempTheJournalWritesCarriesItsProof) {
  // Caught at the moment P_temp is complete: it is the new content and its trailer.
  MakeFile("ann-key\n");
  std::string seen;
  StepFileOps ops;
  ops.before_recheck = [&](const std::string& p) { seen = ReadText(p + "_temp"); };
  ASSERT_TRUE(SafeEditFile(path_, AppendEntry("\n#S1\nK1"), ops).ok());
  EXPECT_EQ(seen, JournalTempContent("ann-key\n\n#S1\nK1", "ann-key\n"));
}

TEST_F(SafeUpdateTest, AChangeByAnotherProgramBetweenReadAndRewriteIsKept) {
  MakeFile("ann-key\n");
  int edits = 0;
  int changes = 0;
  StepFileOps ops;
  ops.before_recheck = [&](const std::string& p) {
    if (changes++ == 0) AppendText(p, "added-by-ann\n");
  };
  pluginlogger::ScopedCapture cap;
  ASSERT_TRUE(SafeEditFile(path_, AppendEntry("\n#S1\nK1", &edits), ops).ok());
  EXPECT_EQ(ReadText(path_), "ann-key\nadded-by-ann\n\n#S1\nK1");
  EXPECT_EQ(ReadText(backup()), "ann-key\nadded-by-ann\n");
  EXPECT_EQ(edits, 2);
  EXPECT_FALSE(Exists(temp()));
  EXPECT_TRUE(cap.Has("File changed while it was being updated, reading it again"));
}

TEST_F(SafeUpdateTest, AFileThatKeepsChangingIsLeftToTheOtherProgram) {
  MakeFile("ann-key\n");
  int round = 0;
  StepFileOps ops;
  ops.before_recheck = [&](const std::string& p) {
    AppendText(p, "edit-" + std::to_string(round++) + "\n");
  };
  base::Error err = SafeEditFile(path_, AppendEntry("\n#S1\nK1"), ops);
  EXPECT_TRUE(err.Is(ErrFileChanged())) << err.Text();
  EXPECT_EQ(err.Text(), "error encountered during updating path: " + path_ +
                            ", error: file changed while it was being updated");
  EXPECT_EQ(round, kMaxEditAttempts);
  EXPECT_EQ(ReadText(path_), "ann-key\nedit-0\nedit-1\nedit-2\n");
  EXPECT_FALSE(Exists(temp()));
}

TEST_F(SafeUpdateTest, AFileReplacedByRenameIsReadAgain) {
  // Editors save by writing a new file and renaming it over the old one.
  MakeFile("ann-key\n");
  int round = 0;
  StepFileOps ops;
  ops.before_recheck = [&](const std::string& p) {
    if (round++ > 0) return;
    WriteText(p + ".new", "ann-key\nsaved-by-editor\n", 0600);
    ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
  };
  ASSERT_TRUE(SafeEditFile(path_, AppendEntry("\n#S1\nK1"), ops).ok());
  EXPECT_EQ(ReadText(path_), "ann-key\nsaved-by-editor\n\n#S1\nK1");
}

// Makes `path` (owned by ann, as she would) `size` bytes long: a sparse file, so that the
// size costs no disk and a read of the whole of it could not fit in memory.
void MakeSparse(const std::string& path, off_t size) {
  if (!Exists(path)) WriteText(path, "", 0600);
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), kAnnUid, kAnnUid), 0);
}

TEST_F(SafeUpdateTest, UsersFilesAboveTheLimitAreRefusedBeforeAnythingIsReadOrCopied) {
  constexpr off_t kLimit = static_cast<off_t>(kMaxUserFileBytes);
  constexpr off_t kHuge = off_t{1} << 40;  // 1 TiB
  struct Case {
    std::string name;
    // Which file is enlarged ("P", "P_temp" or "P_backup") and to what size.
    std::string which;
    off_t size;
    bool refused;
  };
  const Case kCases[] = {
      {"P at the limit", "P", kLimit, false},
      {"P one byte over", "P", kLimit + 1, true},
      {"P huge and sparse", "P", kHuge, true},
      // Larger than anything the journal writes: set aside unread, P as it was.
      {"leftover P_temp huge", "P_temp", kHuge, false},
      {"leftover P_temp one byte over", "P_temp", kLimit + 1, false},
      {"P_backup huge beside a leftover P_temp", "P_backup", kHuge, true},
  };
  struct Op {
    std::string name;
    std::function<base::Error(const std::string&)> run;
  };
  const Op kOps[] = {
      {"ReadJournaledFile", [](const std::string& p) { return ReadJournaledFile(p).error(); }},
      {"SafeEditFile",
       [](const std::string& p) {
         return SafeEditFile(
             p, [](const std::string&) -> EditResult { return std::optional<std::string>("k\n"); });
       }},
      {"SafeUpdateFile", [](const std::string& p) { return SafeUpdateFile(p, "new\n"); }},
  };
  for (const Case& c : kCases) {
    for (const Op& op : kOps) {
      const std::string what = c.name + " / " + op.name;
      TempDir dir;
      const std::string path = dir / "authorized_keys";
      const std::string backup = path + "_backup";
      const std::string temp = path + "_temp";
      WriteText(path, "ann-key\n", 0600);
      ASSERT_EQ(::chown(path.c_str(), kAnnUid, kAnnUid), 0);
      std::string big = path;
      if (c.which != "P") {
        // A leftover journal that recovery would have to read: the journal's own P_temp, and
        // P neither the content before it (the backup's) nor after it.
        WriteText(backup, "ann-key\n");
        WriteText(temp, JournalTempContent("ann-kex\n", "ann-key\n"));
        WriteText(path, "ann-kez\n", 0600);
        big = c.which == "P_temp" ? temp : backup;
      }
      MakeSparse(big, c.size);
      const struct stat p_before = Lstat(path);
      const bool had_backup = Exists(backup);
      pluginlogger::ScopedCapture cap;
      base::Error err = op.run(path);
      if (!c.refused) {
        EXPECT_TRUE(err.ok()) << what << ": " << err.Text();
        if (c.which == "P_temp") {
          EXPECT_FALSE(Exists(temp)) << what;
        }
        continue;
      }
      EXPECT_TRUE(err.Is(ErrFileTooLarge())) << what << ": " << err.Text();
      EXPECT_NE(err.Text().find("file " + big + " is larger than the limit of " +
                                std::to_string(kMaxUserFileBytes) + " bytes"),
                std::string::npos)
          << what << ": " << err.Text();
      EXPECT_FALSE(cap.entries().empty()) << what;
      // Nothing was copied or rewritten: P as it was, no backup made of it.
      const struct stat p_after = Lstat(path);
      EXPECT_EQ(p_after.st_size, p_before.st_size) << what;
      EXPECT_EQ(p_after.st_mtim.tv_nsec, p_before.st_mtim.tv_nsec) << what;
      EXPECT_EQ(Exists(backup), had_backup) << what;
      if (had_backup && c.which != "P_backup") {
        EXPECT_EQ(ReadText(backup), "ann-key\n") << what;
        EXPECT_EQ(ReadText(path), "ann-kez\n") << what;
      }
    }
  }
}

TEST_F(SafeUpdateTest, NewContentAboveTheLimitIsNeverWritten) {
  // Such a file could not be read back: whatever it held would stay in it for good.
  const std::string big(kMaxUserFileBytes + 1, 'k');
  for (const std::string op : {"SafeUpdateFile", "SafeEditFile"}) {
    MakeFile("ann-key\n");
    ::unlink(backup().c_str());
    base::Error err =
        op == "SafeUpdateFile" ? SafeUpdateFile(path_, big) : SafeEditFile(path_, AppendEntry(big));
    EXPECT_TRUE(err.Is(ErrFileTooLarge())) << op << ": " << err.Text();
    EXPECT_EQ(ReadText(path_), "ann-key\n") << op;
    EXPECT_FALSE(Exists(backup())) << op;
    EXPECT_FALSE(Exists(temp())) << op;
  }
  MakeFile("");
  EXPECT_TRUE(SafeUpdateFile(path_, std::string(kMaxUserFileBytes, 'k')).ok());
}

TEST_F(SafeUpdateTest, DurableReplacementOfThePluginsOwnFile) {
  const std::string own = dir_ / "sessions.json";
  // A crash before the rename left a partial P_temp; it is simply overwritten.
  WriteText(own + "_temp", "{\"partial");
  ASSERT_TRUE(ReplaceFileDurably(own, "{\"a\": 1}").ok());
  EXPECT_EQ(ReadText(own), "{\"a\": 1}");
  const ino_t first = Lstat(own).st_ino;
  ASSERT_TRUE(ReplaceFileDurably(own, "{}").ok());
  EXPECT_EQ(ReadText(own), "{}");
  EXPECT_NE(Lstat(own).st_ino, first);
  EXPECT_EQ(Lstat(own).st_mode & 07777, 0644);
  EXPECT_FALSE(Exists(own + "_temp"));
  // A planted link as P_temp is refused and left alone.
  const std::string target = dir_ / "target";
  WriteText(target, "root data");
  ASSERT_EQ(::symlink(target.c_str(), (own + "_temp").c_str()), 0);
  ASSERT_EQ(::lchown((own + "_temp").c_str(), kAnnUid, kAnnUid), 0);
  EXPECT_TRUE(ReplaceFileDurably(own, "x").Is(ErrUnsafePath()));
  EXPECT_EQ(ReadText(target), "root data");
  EXPECT_EQ(ReadText(own), "{}");
  EXPECT_TRUE(S_ISLNK(Lstat(own + "_temp").st_mode));
  EXPECT_EQ(ReplaceFileDurably("", "x").Text(), "cannot write empty path file");
}

}  // namespace
}  // namespace vezevodu::journal
