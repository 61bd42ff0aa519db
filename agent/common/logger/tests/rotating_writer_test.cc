/*
 * Runs the rotating writer against real temporary directories and checks the files it leaves:
 * their names, contents and modes. A fake clock fixes the time stamps in backup names, so whole
 * directory listings can be compared. Compression and deletion happen on the writer's own thread,
 * so a test has to call WaitForCleanup after its writes and before it looks at the directory.
 * Small size limits stand in for the default where a test needs a rotation after a few bytes.
 */
#include "agent/common/logger/rotating_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>

#include "tools/testutil/test_util.h"

namespace vezevodu::logger {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

// Returns a marker text when the file cannot be opened, so the caller's comparison fails. gzread
// gives 0 at the end and a negative number on error; both end the loop, and a damaged file yields
// what was read up to then.
std::string Gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return "<cannot open>";
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

base::TimePoint At(int64_t unix_ms) { return base::TimePoint(std::chrono::milliseconds(unix_ms)); }

TEST(BackupNameTest, UTCStampWithMilliseconds) {
  // 2024-05-01T10:20:30.123Z
  const base::TimePoint t = At(1714558830123);
  EXPECT_EQ(RotatingFileWriter::BackupName("/var/log/x/bastions.log", t),
            "/var/log/x/bastions-2024-05-01T10-20-30.123.log");
  EXPECT_EQ(RotatingFileWriter::BackupName("logs/plain", t), "logs/plain-2024-05-01T10-20-30.123");
  // Only the last dot starts the extension, so "a.b" stays whole before the stamp. Five
  // milliseconds are padded to "005", which keeps names in time order when sorted as text.
  EXPECT_EQ(RotatingFileWriter::BackupName("a.b.log", At(5)), "a.b-1970-01-01T00-00-00.005.log");
}

// Writes `lines` lines of `width` bytes each (line feed included), numbered.
std::string Lines(int first, int count, size_t width) {
  std::string out;
  for (int i = first; i < first + count; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    // One byte is left for the line feed. The width must exceed the length of the "line N "
    // prefix, or resize would cut the number off and lines could no longer be told apart.
    line.resize(width - 1, 'x');
    out += line + "\n";
  }
  return out;
}

TEST(RotatingFileWriterTest, RotatesAtFiveMebibytesKeepingThreeCompressedBackups) {
  TempDir dir;
  base::FakeClock clock(At(1714558830123));
  RotatingFileWriter w({.path = dir / "bastions.log", .clock = &clock});
  constexpr size_t kLine = 4096;
  // 5242880 / 4096 = 1280 lines with no remainder, so the last write of a generation lands exactly
  // on the limit and the next generation's first write is the one that rotates.
  constexpr int kPerFile = static_cast<int>(kLogFileMaxSize / kLine);  // exactly fills a file
  std::vector<std::string> files;  // what each file generation received
  for (int gen = 0; gen < 5; ++gen) {
    const std::string content = Lines(gen * kPerFile, kPerFile, kLine);
    for (size_t at = 0; at < content.size(); at += kLine) {
      // An Error tests true when it holds a failure, so ASSERT_FALSE means that the write
      // succeeded.
      ASSERT_FALSE(w.Write(std::string_view(content).substr(at, kLine)));
    }
    files.push_back(content);
    // Moves the stamps apart: generation 0 is rotated away at 31.623, then 1 at 33.123, 2 at
    // 34.623 and 3 at 36.123. With three backups kept, the one from 31.623 is deleted.
    clock.Advance(1500ms);
  }
  w.WaitForCleanup();
  // Five generations: the current file (the last one) and the three newest backups, each
  // stamped when the next generation's first write rotated it away.
  EXPECT_EQ(dir.List(),
            (std::vector<std::string>{"bastions-2024-05-01T10-20-33.123.log.gz",
                                      "bastions-2024-05-01T10-20-34.623.log.gz",
                                      "bastions-2024-05-01T10-20-36.123.log.gz", "bastions.log"}));
  // Compared as booleans: a mismatch of megabytes is not worth printing.
  EXPECT_TRUE(ReadText(dir / "bastions.log") == files[4]);
  EXPECT_TRUE(Gunzip(dir / "bastions-2024-05-01T10-20-36.123.log.gz") == files[3]);
  EXPECT_TRUE(Gunzip(dir / "bastions-2024-05-01T10-20-34.623.log.gz") == files[2]);
  EXPECT_TRUE(Gunzip(dir / "bastions-2024-05-01T10-20-33.123.log.gz") == files[1]);
}

TEST(RotatingFileWriterTest, SizeBoundaries) {
  TempDir dir;
  base::FakeClock clock(At(1714558830123));
  RotatingFileWriter w({.path = dir / "b.log", .max_size = 10, .compress = false, .clock = &clock});
  ASSERT_FALSE(w.Write("12345"));
  // The open file's rule is strict: 5 + 5 = 10 is not above 10, while the next byte would make 11.
  ASSERT_FALSE(w.Write("67890"));  // exactly at the limit: no rotation
  EXPECT_EQ(dir.List(), std::vector<std::string>{"b.log"});
  ASSERT_FALSE(w.Write("a"));  // one past it: rotate first
  w.WaitForCleanup();
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"b-2024-05-01T10-20-30.123.log", "b.log"}));
  EXPECT_EQ(ReadText(dir / "b-2024-05-01T10-20-30.123.log"), "1234567890");
  EXPECT_EQ(ReadText(dir / "b.log"), "a");
}

TEST(RotatingFileWriterTest, OversizeEntryIsDroppedAndFileUntouched) {
  TempDir dir;
  RotatingFileWriter w({.path = dir / "b.log", .max_size = 10});
  ASSERT_FALSE(w.Write("keep\n"));
  // These 20 bytes would not fit even into an empty file, so the write is refused before any
  // rotation; otherwise the listing would show a backup of "keep".
  base::Error err = w.Write("this is far too long");
  EXPECT_EQ(err.Text(), "write length 20 exceeds maximum file size 10");
  w.WaitForCleanup();
  EXPECT_EQ(dir.List(), std::vector<std::string>{"b.log"});
  EXPECT_EQ(ReadText(dir / "b.log"), "keep\n");
}

TEST(RotatingFileWriterTest, ExistingFileAppendedOrRotatedAtFirstWrite) {
  TempDir dir;
  base::FakeClock clock(At(1714558830123));
  WriteText(dir / "a.log", "12345");
  {
    RotatingFileWriter w({.path = dir / "a.log", .max_size = 10, .clock = &clock});
    ASSERT_FALSE(w.Write("6789"));  // 5 + 4 stays below the limit: appended
    w.WaitForCleanup();
  }
  EXPECT_EQ(ReadText(dir / "a.log"), "123456789");
  {
    // A new writer has no file open, so its first write judges the size found on disk. That check
    // is stricter than the one for an open file: here 9 + 1 = 10 already rotates, whereas
    // SizeBoundaries fills an open file to exactly 10.
    RotatingFileWriter w(
        {.path = dir / "a.log", .max_size = 10, .compress = false, .clock = &clock});
    ASSERT_FALSE(w.Write("0"));  // 9 + 1 reaches the limit: the existing file is rotated
    w.WaitForCleanup();
  }
  EXPECT_EQ(ReadText(dir / "a.log"), "0");
  EXPECT_EQ(ReadText(dir / "a-2024-05-01T10-20-30.123.log"), "123456789");
}

TEST(RotatingFileWriterTest, NewFileAndBackupsKeepTheMode) {
  TempDir dir;
  base::FakeClock clock(At(1714558830123));
  WriteText(dir / "m.log", "old content");
  ASSERT_EQ(::chmod((dir / "m.log").c_str(), 0600), 0);
  // The 11 bytes on disk and the 3 to be written make 14, past the limit of 12, so the first write
  // rotates. Both the fresh file and the compressed backup must take 0600 from the old file and
  // not the default 0644, or a log kept private would become readable to others.
  RotatingFileWriter w({.path = dir / "m.log", .max_size = 12, .clock = &clock});
  ASSERT_FALSE(w.Write("new"));
  w.WaitForCleanup();
  struct stat st;
  ASSERT_EQ(::stat((dir / "m.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir / "m-2024-05-01T10-20-30.123.log.gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Gunzip(dir / "m-2024-05-01T10-20-30.123.log.gz"), "old content");
}

TEST(RotatingFileWriterTest, CreatesDirectoriesAndFileOnFirstWrite) {
  TempDir dir;
  const std::string path = dir / "a/b/bastions.log";
  RotatingFileWriter w({.path = path});
  EXPECT_FALSE(fs::exists(dir / "a"));  // nothing happens before the first write
  ASSERT_FALSE(w.Write("hello\n"));
  struct stat st;
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  // The umask can remove permission bits but not add them, so the default modes are checked as
  // upper bounds. The owner's three bits are required because the writer must enter "a" to create
  // "b", and "b" to create the file.
  EXPECT_EQ(st.st_mode & 0700, 0700u);
  EXPECT_EQ(st.st_mode & 07777 & ~0744u, 0u);  // at most 0744
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777 & ~0644u, 0u);  // at most 0644
  EXPECT_EQ(ReadText(path), "hello\n");
  w.WaitForCleanup();
}

TEST(RotatingFileWriterTest, CleanupByCountAgeAndTwins) {
  TempDir dir;
  base::FakeClock clock(At(1714558830123));  // 2024-05-01T10:20:30.123Z
  const std::vector<std::string> present = {
      "b-2024-05-01T09-00-00.000.log",     // newest: compressed
      "b-2024-04-30T09-00-00.000.log",     // and its twin below count as one backup
      "b-2024-04-30T09-00-00.000.log.gz",  //
      "b-2024-03-01T09-00-00.000.log.gz",  // third, but older than 31 days: deleted
      "b-2024-02-01T09-00-00.000.log",     // fourth: beyond the count, deleted
      "b-2024-13-01T09-00-00.000.log",     // not a valid stamp: not a backup
      "b-2024-05-01T09-00-00.log",         // no milliseconds: not a backup
      "other.log",
      "b.txt",
  };
  // Each file holds its own name as content, which later shows which source a surviving backup was
  // made from.
  for (const std::string& name : present) WriteText(dir / name, name);
  RotatingFileWriter w({.path = dir / "b.log", .clock = &clock});
  // There is no "b.log" yet, so nothing is rotated; opening the file is enough to request the
  // clean-up. The age limit then falls on 31 March, so the 1 March backup goes although it is
  // within the count of three.
  ASSERT_FALSE(w.Write("x"));  // the first write starts a clean-up
  w.WaitForCleanup();
  EXPECT_EQ(dir.List(), (std::vector<std::string>{
                            "b-2024-04-30T09-00-00.000.log.gz",
                            "b-2024-05-01T09-00-00.000.log.gz",
                            "b-2024-05-01T09-00-00.log",
                            "b-2024-13-01T09-00-00.000.log",
                            "b.log",
                            "b.txt",
                            "other.log",
                        }));
  EXPECT_EQ(Gunzip(dir / "b-2024-05-01T09-00-00.000.log.gz"), "b-2024-05-01T09-00-00.000.log");
  // The content is the name without ".gz", so the uncompressed twin was compressed over the
  // existing ".gz" file, whose own text ended in ".gz".
  EXPECT_EQ(Gunzip(dir / "b-2024-04-30T09-00-00.000.log.gz"), "b-2024-04-30T09-00-00.000.log");
}

TEST(RotatingFileWriterTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  TempDir dir;
  base::FakeClock clock(At(1714558830123));  // never advanced
  // A count limit of 0 means no limit, so both backups survive. Each write fills the file to its 4
  // bytes and the next one rotates it.
  RotatingFileWriter w(
      {.path = dir / "b.log", .max_size = 4, .max_backups = 0, .compress = false, .clock = &clock});
  for (const char* s : {"aaaa", "bbbb", "cccc"}) ASSERT_FALSE(w.Write(s));
  w.WaitForCleanup();
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"b-2024-05-01T10-20-30.123.log",
                                                  "b-2024-05-01T10-20-30.124.log", "b.log"}));
  // The stamp .123 was already taken by "aaaa", so the second backup moves on to the next free
  // millisecond instead of overwriting it.
  EXPECT_EQ(ReadText(dir / "b-2024-05-01T10-20-30.124.log"), "bbbb");
}

TEST(RotatingFileWriterTest, NeverWritesThroughASymbolicLink) {
  TempDir dir;
  base::FakeClock clock(At(1714558830123));
  WriteText(dir / "elsewhere", "precious");
  fs::create_symlink(dir / "elsewhere", dir / "b.log");
  // The default limit is far above 8 + 6 bytes, so it is the link and not the size that causes the
  // rotation. Renaming moves the link itself, leaving its target alone, and with compression off
  // it stays under its plain backup name.
  RotatingFileWriter w({.path = dir / "b.log", .compress = false, .clock = &clock});
  ASSERT_FALSE(w.Write("entry\n"));
  w.WaitForCleanup();
  EXPECT_EQ(ReadText(dir / "elsewhere"), "precious");
  EXPECT_FALSE(fs::is_symlink(dir / "b.log"));
  EXPECT_EQ(ReadText(dir / "b.log"), "entry\n");
  struct stat st;
  ASSERT_EQ(::stat((dir / "b.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777 & ~0644u, 0u);                          // not the link's 0777
  EXPECT_TRUE(fs::is_symlink(dir / "b-2024-05-01T10-20-30.123.log"));  // moved aside
}

TEST(RotatingFileWriterTest, ErrorTexts) {
  TempDir dir;
  WriteText(dir / "file", "");
  // A path below a regular file fails with "Not a directory", which differs from a missing file:
  // the writer reports it and does not go on to create anything.
  RotatingFileWriter under_file({.path = dir / "file/b.log"});
  EXPECT_EQ(under_file.Write("x").Text(),
            "error getting log file info: stat " + (dir / "file/b.log") + ": Not a directory");
  // A dangling link: the log file is absent, but its directory cannot be made.
  fs::create_symlink(dir / "nowhere/deeper", dir / "link");
  // Looking up a path through the dangling link says "No such file", so the writer treats the log
  // as new and fails one step later, when it makes the directory.
  RotatingFileWriter nested({.path = dir / "link/sub/b.log"});
  EXPECT_EQ(nested.Write("x").Text(), "can't make directories for new logfile: mkdir " +
                                          (dir / "link/sub") + ": No such file or directory");
  // Returns even though neither writer managed to open a file, so a failed write leaves no
  // clean-up to wait for.
  under_file.WaitForCleanup();
  nested.WaitForCleanup();
}

}  // namespace
}  // namespace vezevodu::logger
