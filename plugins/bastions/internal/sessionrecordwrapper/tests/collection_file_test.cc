/*
 * Runs the functions that read, write, remove and set aside the sessions collection file against
 * real files in temporary directories. A typical test builds a collection with `Sample`, writes
 * it, compares the bytes on disk with `MarshalSessionsCollection` and reads them back. A write
 * goes to a temp file first and ends in a rename, leaving the previous content in a backup, so the
 * tests look at the path together with its backup and temp companions. Where log lines matter, a
 * `ScopedCapture` is created before the call whose messages it has to collect.
 */
#include "plugins/bastions/internal/sessionrecordwrapper/collection_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "core/base/tests/deep_json.h"
#include "plugins/bastions/internal/fileutil/files.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "tools/testutil/kill_points.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::sessionrecordwrapper {
namespace {

namespace fs = std::filesystem;
using sessionrecord::SessionRecord;
using sessionrecord::SessionRecordMap;
using sessionrecord::SessionsCollection;

using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

// Builds a collection with one record, stored under `session_id`. `id` becomes the transaction id
// and `state` the host state; the other fields are fixed, so two samples differ just where their
// arguments differ.
SessionsCollection Sample(int64_t id, std::string session_id, std::string state) {
  SessionRecord r;
  r.Session.SessionId = session_id;
  r.Session.DesiredSessionState = "ACTIVE";
  r.Session.Port = 22;
  r.Session.SessionUserName = "ann";
  r.Session.KeyDetails = "ssh-ed25519 AAAA";
  r.CurrentState = std::move(state);
  r.LifecycleDetails = "0000";
  SessionsCollection c;
  c.LatestTransactionID = id;
  c.SessionRecords.emplace();
  (*c.SessionRecords)[session_id] = r;
  return c;
}

TEST(ReadCollectionTest, MissingFileIsFileNotFound) {
  TempDir dir;
  pluginlogger::ScopedCapture cap;
  CollectionRead got = ReadSessionsCollectionPartly(dir / "sessions.json");
  EXPECT_EQ(got.error, fileutil::ErrFileNotFound());
  EXPECT_EQ(got.collection, SessionsCollection{});
  auto logged = cap.With("Map file does not exist, failed reading");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].Find("mapFile Path"), dir / "sessions.json");

  // The report passes a missing file on as an error and not as an empty list, so a caller can tell
  // no file from no sessions.
  auto report = ReadUpdateSessionsCollectionFromDisk(dir / "sessions.json");
  EXPECT_TRUE(report.error().Is(fileutil::ErrFileNotFound()));
  EXPECT_TRUE(cap.Has("Failed to read sessions collection from disk"));
}

TEST(ReadCollectionTest, EmptyFileAndEmptyDocument) {
  TempDir dir;
  const std::string path = dir / "sessions.json";
  // Zero bytes count as an empty collection, not as broken JSON, and the optional map stays unset.
  // The report of such a collection is a successful, empty list.
  WriteText(path, "");
  auto empty = ReadSessionsCollectionFromDisk(path);
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_EQ(*empty, SessionsCollection{});
  EXPECT_FALSE(empty->SessionRecords.has_value());
  auto report = ReadUpdateSessionsCollectionFromDisk(path);
  ASSERT_TRUE(report.ok());
  EXPECT_TRUE(report->empty());

  WriteText(path, "{}");
  auto braces = ReadSessionsCollectionFromDisk(path);
  ASSERT_TRUE(braces.ok());
  EXPECT_EQ(braces->LatestTransactionID, 0);
  EXPECT_FALSE(braces->SessionRecords.has_value());
}

TEST(ReadCollectionTest, UndecodableFileFailsWithItsBytes) {
  TempDir dir;
  const std::string path = dir / "sessions.json";
  WriteText(path, "{");
  pluginlogger::ScopedCapture cap;
  auto got = ReadSessionsCollectionFromDisk(path);
  EXPECT_TRUE(got.error().Is(ErrUndecodableCollection()));
  // The message lists the file's bytes as decimal numbers: `{` is 123 in ASCII. `rfind` with
  // position 0 can match only at the start, so this is a prefix test that leaves the decoder's own
  // wording open.
  EXPECT_EQ(got.error().Text().rfind("failed to unmarshal [123] : error: ", 0), 0u)
      << got.error().Text();
  EXPECT_TRUE(cap.Has(got.error().Text()));

  // Unlike the zero-byte file, a file with two line breaks has content and must fail to decode.
  WriteText(path, "\n\n");  // blanks only
  EXPECT_TRUE(ReadSessionsCollectionFromDisk(path).error().Is(ErrUndecodableCollection()));

  // A document nested 100,000 levels deep is refused, not walked.
  WriteText(path, base::deepjson::NestedObjects(base::deepjson::kHundredThousand));
  got = ReadSessionsCollectionFromDisk(path);
  EXPECT_TRUE(got.error().Is(ErrUndecodableCollection()));
  // 640 is 128 times 5, five bytes for each level accepted. The parser gives up at its limit,
  // however many levels follow.
  EXPECT_NE(got.error().Text().find("error: JSON nesting exceeds 128 levels at offset 640"),
            std::string::npos);
}

TEST(WriteCollectionTest, WritesTheDocumentAndReadsItBack) {
  TempDir dir;
  const std::string path = dir / "state/sub/sessions.json";  // directories created
  const SessionsCollection c = Sample(4, "s1", "ACTIVE");
  ASSERT_TRUE(WriteSessionsCollectionToDisk(path, c).ok());
  EXPECT_EQ(ReadText(path), *sessionrecord::MarshalSessionsCollection(c));
  auto back = ReadSessionsCollectionFromDisk(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
  EXPECT_FALSE(fs::exists(CollectionTempPath(path)));
}

TEST(WriteCollectionTest, BackupHoldsThePreviousContent) {
  TempDir dir;
  const std::string path = dir / "sessions.json";
  const SessionsCollection first = Sample(1, "s1", "");
  const SessionsCollection second = Sample(2, "s2", "ACTIVE");
  ASSERT_TRUE(WriteSessionsCollectionToDisk(path, first).ok());
  ASSERT_TRUE(fs::exists(CollectionBackupPath(path)));
  // With no earlier file there is nothing to save, yet the backup is still created, empty. The
  // second write then puts `first` there.
  EXPECT_EQ(ReadText(CollectionBackupPath(path)), "");
  ASSERT_TRUE(WriteSessionsCollectionToDisk(path, second).ok());
  EXPECT_EQ(ReadText(CollectionBackupPath(path)), *sessionrecord::MarshalSessionsCollection(first));
  EXPECT_EQ(ReadText(path), *sessionrecord::MarshalSessionsCollection(second));
}

// Writing what the files hold already leaves them alone (no new inode); whenever the file,
// its backup or a leftover temp file differ from what a write would leave, it writes.
TEST(WriteCollectionTest, RewritesOnlyWhatAWriteWouldChange) {
  TempDir dir;
  const std::string path = dir / "sessions.json";
  const SessionsCollection c = Sample(3, "s1", "ACTIVE");
  const std::string doc = *sessionrecord::MarshalSessionsCollection(c);
  // A file replaced by a rename gets the inode of the temp file, while an untouched file keeps its
  // own; equal content alone could not show the difference. A path that cannot be examined gives
  // 0.
  const auto inode = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool rewritten;
  };
  const Case cases[] = {
      {"file and backup hold the document", [] {}, false},
      {"backup differs", [&] { WriteText(CollectionBackupPath(path), "older"); }, true},
      {"backup missing", [&] { fs::remove(CollectionBackupPath(path)); }, true},
      {"temp file left over", [&] { WriteText(CollectionTempPath(path), "partial"); }, true},
      {"backup's temp file left over",
       [&] { WriteText(CollectionTempPath(CollectionBackupPath(path)), "partial"); }, true},
      {"file differs", [&] { WriteText(path, "{}"); }, true},
  };
  for (const Case& k : cases) {
    // Two writes of the same document: the file and its backup both hold it.
    ASSERT_TRUE(WriteSessionsCollectionToDisk(path, c).ok()) << k.name;
    // In the first round the write above leaves the document in the file and an empty backup. That
    // backup differs from the document, so this write runs in full and puts the document there
    // too.
    ASSERT_TRUE(WriteSessionsCollectionToDisk(path, c).ok()) << k.name;
    k.arrange();
    // Read after `arrange`, so that the comparison covers the third write alone. `before_backup`
    // is used just for the case without a rewrite, where the backup has not been disturbed.
    const std::string before_backup = ReadText(CollectionBackupPath(path));
    const std::string before_file = ReadText(path);
    const ino_t file_inode = inode(path);
    ASSERT_TRUE(WriteSessionsCollectionToDisk(path, c).ok()) << k.name;
    EXPECT_EQ(inode(path) != file_inode, k.rewritten) << k.name;
    EXPECT_EQ(ReadText(path), doc) << k.name;
    // The backup holds what the file held before the call, as after any write.
    EXPECT_EQ(ReadText(CollectionBackupPath(path)), k.rewritten ? before_file : before_backup)
        << k.name;
    EXPECT_FALSE(fs::exists(CollectionTempPath(path))) << k.name;
    // The backup has a temp path of its own, so a leftover there has to be cleared as well.
    EXPECT_FALSE(fs::exists(CollectionTempPath(CollectionBackupPath(path)))) << k.name;
  }
}

TEST(WriteCollectionTest, LeftoverTempFileIsIgnoredAndReplaced) {
  // What a crash between the temp write and the rename leaves: the new document complete
  // in P_temp, P untouched.
  TempDir dir;
  const std::string path = dir / "sessions.json";
  const SessionsCollection old_doc = Sample(1, "s1", "ACTIVE");
  const SessionsCollection new_doc = Sample(2, "s2", "ACTIVE");
  ASSERT_TRUE(WriteSessionsCollectionToDisk(path, old_doc).ok());
  WriteText(CollectionTempPath(path), *sessionrecord::MarshalSessionsCollection(new_doc));

  // The reader goes to the path alone. A complete newer document in the temp file does not count,
  // because the rename is what makes a write take effect.
  auto read = ReadSessionsCollectionFromDisk(path);
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(*read, old_doc);

  ASSERT_TRUE(WriteSessionsCollectionToDisk(path, new_doc).ok());
  EXPECT_EQ(*ReadSessionsCollectionFromDisk(path), new_doc);
  EXPECT_EQ(ReadText(CollectionBackupPath(path)),
            *sessionrecord::MarshalSessionsCollection(old_doc));
  EXPECT_FALSE(fs::exists(CollectionTempPath(path)));
}

TEST(WriteCollectionTest, KilledWriterLeavesAReadableDocument) {
  // A writer that rewrites the file from one document to the other and back, killed before
  // each of the file-changing steps of that work in turn (the first run, unkilled, counts
  // them): the file always holds one of the complete documents.
  SessionsCollection a = Sample(1, "a", "ACTIVE");
  SessionsCollection b = Sample(2, "b", "DELETED");
  // Adds 300 copies to each document under keys that the other lacks. A file cut short or mixed
  // from the two would then fail to decode or equal neither.
  for (int i = 0; i < 300; ++i) {
    (*a.SessionRecords)["a" + std::to_string(i)] = a.SessionRecords->at("a");
    (*b.SessionRecords)["b" + std::to_string(i)] = b.SessionRecords->at("b");
  }
  // Each run starts from a file that holds `a`. A failed write only leaves one rewrite fewer
  // to cut short; the parent checks what is on disk.
  const auto run_writer = [&](const TempDir& dir, int kill_at) {
    const std::string path = dir / "sessions.json";
    // Done outside the traced function, so the steps of this preparing write are neither counted
    // nor cut short.
    EXPECT_TRUE(WriteSessionsCollectionToDisk(path, a).ok());
    return testutil::RunToKillPoint(
        [&] {
          (void)WriteSessionsCollectionToDisk(path, b);
          (void)WriteSessionsCollectionToDisk(path, a);
        },
        kill_at);
  };
  TempDir counted_dir;
  base::Result<testutil::KillPointRun> counted = run_writer(counted_dir, 0);
  if (!counted.ok() && testutil::PtraceRefused(counted.error())) {
    GTEST_SKIP() << "this machine does not let a test trace its child: " << counted.error().Text();
  }
  ASSERT_TRUE(counted.ok()) << counted.error().Text();
  // With no steps counted the loop below would run zero times and the test would pass without
  // having checked anything.
  ASSERT_GT(counted->steps, 0);
  RecordProperty("kill_points", counted->steps);
  for (int kill_at = 1; kill_at <= counted->steps; ++kill_at) {
    // A fresh directory for each kill keeps the leftovers of an earlier one from changing the
    // steps of this run, since a leftover temp file alters what a write does.
    TempDir dir;
    base::Result<testutil::KillPointRun> run = run_writer(dir, kill_at);
    ASSERT_TRUE(run.ok()) << run.error().Text();
    // The step must have been reached. Otherwise the writer ran to its end and this round tested
    // no interruption.
    ASSERT_TRUE(run->killed) << "step " << kill_at << " of " << counted->steps;
    auto read = ReadSessionsCollectionFromDisk(dir / "sessions.json");
    ASSERT_TRUE(read.ok()) << "step " << kill_at << ": " << read.error().Text();
    // Which document is found depends on whether the kill came before or after a rename, so both
    // count.
    EXPECT_TRUE(*read == a || *read == b) << "step " << kill_at;
  }
}

TEST(WriteCollectionTest, PlantedTempLinkIsNotFollowed) {
  TempDir dir;
  const std::string path = dir / "sessions.json";
  WriteText(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", CollectionTempPath(path));
  // A `base::Error` is true when it holds an error, so this expects the write to fail. The link's
  // target keeps its text and the collection file is not created.
  EXPECT_TRUE(WriteSessionsCollectionToDisk(path, Sample(1, "s", "")));
  EXPECT_EQ(ReadText(dir / "victim"), "keep");
  EXPECT_FALSE(fs::exists(path));
}

TEST(WriteCollectionTest, FailureLeavesTheFileAndNoTemp) {
  TempDir dir;
  pluginlogger::ScopedCapture cap;
  // A directory cannot be created below a regular file.
  WriteText(dir / "plain", "x");
  base::Error err = WriteSessionsCollectionToDisk(dir / "plain/sessions.json", Sample(1, "s", ""));
  ASSERT_TRUE(err);
  EXPECT_TRUE(cap.Has(err.Text()));

  // The rename fails when the target is a non-empty directory; the old state stays.
  const std::string path = dir / "taken";
  fs::create_directories(path + "/inside");
  err = WriteSessionsCollectionToDisk(path, Sample(1, "s", ""));
  ASSERT_TRUE(err);
  EXPECT_TRUE(fs::is_directory(path + "/inside"));
  // The failed rename leaves the temp file where it was, so the writer has to delete it itself.
  EXPECT_FALSE(fs::exists(CollectionTempPath(path)));

  EXPECT_EQ(WriteSessionsCollectionToDisk("", Sample(1, "s", "")).Text(),
            "cannot create empty path file");
}

TEST(ReportTest, EveryRecordIsReportedAsStored) {
  TempDir dir;
  const std::string path = dir / "sessions.json";
  SessionsCollection c;
  c.SessionRecords.emplace();
  (*c.SessionRecords)["a"] = SessionRecord{{}, "ACTIVE", "0000"};
  (*c.SessionRecords)["d"] = SessionRecord{{}, "DELETED", "0000"};
  (*c.SessionRecords)["f"] = SessionRecord{{}, "FAILED", "9001"};
  (*c.SessionRecords)["n"] = SessionRecord{{}, "", ""};
  ASSERT_TRUE(WriteSessionsCollectionToDisk(path, c).ok());
  auto got = ReadUpdateSessionsCollectionFromDisk(path);
  ASSERT_TRUE(got.ok());
  using D = bastionssdk::UpdateSessionsByTargetResourceAgentDetails;
  // The stored sessions carry no `SessionId`, so the ids in the report can come only from the map
  // keys. Host state and details are passed on unchanged, empty strings included.
  std::vector<D> want = {
      {"a", "ACTIVE", "0000"}, {"d", "DELETED", "0000"}, {"f", "FAILED", "9001"}, {"n", "", ""}};
  EXPECT_EQ(*got, want);
}

TEST(MoveAsideTest, RenamesWithATimeStamp) {
  TempDir dir;
  const std::string path = dir / "sessions.json";
  WriteText(path, "{");
  pluginlogger::ScopedCapture cap;
  // 1714558830 seconds after the epoch is 2024-05-01 10:20:30 UTC. The time is passed in, which
  // makes the new file name predictable: six digits of time, then nine of fraction, here zeros.
  const base::TimePoint now = base::TimePoint(std::chrono::seconds(1714558830));
  auto aside = MoveAsideUndecodableCollection(path, base::Error::New("bad"), now);
  ASSERT_TRUE(aside.ok()) << aside.error().Text();
  EXPECT_EQ(*aside, path + "_undecodable_20240501T102030000000000Z");
  EXPECT_EQ(ReadText(*aside), "{");
  EXPECT_FALSE(fs::exists(path));
  auto logged = cap.With("Sessions collection file cannot be decoded, moved it aside");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, logger::Level::kError);
  EXPECT_EQ(*logged[0].Find("movedTo"), *aside);
  EXPECT_EQ(*logged[0].Find("error"), "bad");
}

TEST(MoveAsideTest, LeftoverIsMovedAsideAndListedWithTheUndecodableOnes) {
  TempDir dir;
  const std::string path = dir / "sessions.json";
  const base::TimePoint now = base::TimePoint(std::chrono::seconds(1714558830));
  WriteText(path, "{");
  ASSERT_TRUE(MoveAsideUndecodableCollection(path, base::Error::New("bad"), now).ok());
  WriteText(path, "{}");
  pluginlogger::ScopedCapture cap;
  auto aside = MoveAsideLeftoverCollection(path, base::Error::New("1 key not removed"), now);
  ASSERT_TRUE(aside.ok()) << aside.error().Text();
  EXPECT_EQ(*aside, path + "_leftover_20240501T102030000000000Z");
  EXPECT_EQ(ReadText(*aside), "{}");
  EXPECT_FALSE(fs::exists(path));
  auto logged = cap.With(
      "Sessions collection of an earlier run may still name installed keys, moved it aside");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, logger::Level::kError);
  EXPECT_EQ(*logged[0].Find("movedTo"), *aside);
  EXPECT_EQ(*logged[0].Find("error"), "1 key not removed");

  // Companions, a bare suffix and other files beside it are not collections kept aside.
  for (const char* other : {"sessions.json_backup", "sessions.json_temp", "sessions.json_leftover_",
                            "other.json_leftover_1", "sessions.json2_leftover_1"}) {
    WriteText(dir / other, "{}");
  }
  auto listed = MovedAsideCollections(path);
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  // The leftover file was moved second but is expected first, in the order of the names.
  EXPECT_EQ(*listed, (std::vector<std::string>{path + "_leftover_20240501T102030000000000Z",
                                               path + "_undecodable_20240501T102030000000000Z"}));
}

TEST(MoveAsideTest, NothingAsideInAMissingDirectory) {
  TempDir dir;
  auto listed = MovedAsideCollections(dir / "missing/sessions.json");
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  EXPECT_TRUE(listed->empty());
}

TEST(RemoveCollectionsTest, RemovesFileAndBackupOnly) {
  TempDir dir;
  const std::string path = dir / "sessions.json";
  ASSERT_TRUE(WriteSessionsCollectionToDisk(path, Sample(1, "s", "")).ok());
  WriteText(CollectionTempPath(path), "partial");
  pluginlogger::ScopedCapture cap;
  EXPECT_TRUE(RemoveSessCollections(path).ok());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(CollectionBackupPath(path)));
  // The remover handles two paths, the file first and its backup second; the temp file is not
  // among them and stays.
  EXPECT_TRUE(fs::exists(CollectionTempPath(path)));
  auto removing = cap.With("Removing ");
  ASSERT_EQ(removing.size(), 2u);
  EXPECT_EQ(*removing[0].Find("path"), path);
  EXPECT_EQ(*removing[1].Find("path"), CollectionBackupPath(path));

  // Nothing left to remove is no error.
  EXPECT_TRUE(RemoveSessCollections(path).ok());
}

TEST(RemoveCollectionsTest, EmptyPathRemovesNothingInTheWorkingDirectory) {
  // Without a path, "_backup" would name a file of whatever directory the process runs in,
  // which the plugin never wrote.
  TempDir dir;
  WriteText(dir / "_backup", "someone else's");
  // The working directory belongs to the whole process, so it is saved here and put back before
  // the expectations; other tests must not run in this one.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir / "");
  pluginlogger::ScopedCapture cap;
  const base::Error err = RemoveSessCollections("");
  fs::current_path(cwd);
  EXPECT_EQ(err.Text(), "cannot remove empty path file");
  EXPECT_TRUE(fs::exists(dir / "_backup"));
  // One entry, for the collection file itself: the empty path is refused after that log line and
  // before the backup's turn.
  EXPECT_EQ(cap.With("Removing ").size(), 1u);
}

}  // namespace
}  // namespace vezevodu::sessionrecordwrapper
