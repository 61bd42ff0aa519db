// The command as an operator runs it: which file it reads, what it says when there is
// nothing to show or the file cannot be read, and that it changes nothing on disk.
#include "plugins/bastions/internal/grantsview/command.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "plugins/bastions/internal/grantsview/grantsview.h"
#include "plugins/bastions/internal/grantsview/tests/test_collection.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::grantsview {
namespace {

namespace fs = std::filesystem;
using testcollection::kNow;

// What one run left behind. The initial code of -1 is none of the command's exit statuses, so it
// cannot pass for a result.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the command in this process with string streams in place of the terminal and the fixed time
// kNow, so the time left comes out the same on each run.
Outcome RunCommand(const std::vector<std::string>& args, const std::string& config_path) {
  std::ostringstream out;
  std::ostringstream err;
  Outcome o;
  o.code =
      RunSessionsCommand(args, {.now = kNow, .out = &out, .err = &err, .config_path = config_path});
  o.out = out.str();
  o.err = err.str();
  return o;
}

// Every path below `dir` with its content, mode and modification time.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const struct stat st = testutil::Lstat(e.path().string());
    std::ostringstream s;
    // The nanosecond time exposes a file that was rewritten with identical content. The access
    // time is left out because merely reading a file may change it.
    s << st.st_mode << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << " "
      << (e.is_regular_file() ? testutil::ReadText(e.path().string()) : "");
    // Keyed by path, so a file that was created, removed or renamed makes two snapshots differ as
    // well.
    out[e.path().string()] = s.str();
  }
  return out;
}

// Replaces each occurrence of `from`. The search resumes behind the inserted text, so a `to` that
// contains `from` is not expanded again. `from` must not be empty, because find would then match
// at each position and the loop would not end.
std::string Replace(std::string text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Gives each test its own directory with a "state" directory in it, and a fixed time zone.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lets other users pass through the directory, so that in the test with a second user it is
    // the file's own mode that refuses the read.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    testutil::MakeDir(dir_ / "state");
  }

  testutil::TempDir dir_;
  // The table shows expiries in local time, so without a fixed zone its text would depend on the
  // machine.
  testutil::ScopedTimeZone tz_{"UTC"};
};

// Each case writes its files below a fresh directory ("$D" stands for it) and runs the
// command; the directory is the same afterwards, byte for byte and time for time.
TEST_F(CommandTest, Table) {
  // File content and expected output derive from the same collection: the command must read back
  // from disk what the renderers print directly. The exact texts of the renderers are checked in
  // grantsview_test.cc.
  const std::string doc = *sessionrecord::MarshalSessionsCollection(testcollection::Collection());
  const std::string table = RenderText(GrantsOf(testcollection::Collection()), kNow);
  const std::string json = RenderJSON(GrantsOf(testcollection::Collection()), kNow);
  // Taken from the command itself, with the placeholder left in the configuration path. The loop
  // below replaces it in the expected text, which matches only because that loop passes the same
  // default.yml name.
  const std::string usage = RunCommand({"--help"}, "$D/default.yml").out;
  // Well-formed JSON in which one record has a number as its sessionState; the case that uses it
  // expects the message to name that record's id.
  const std::string damaged =
      R"({"latestTransactionID": 7, "existingSessionRecordsMap": {"xrid1.bastionsession.zc1.d": )"
      R"({"sessionDetails": {"sessionId": "xrid1.bastionsession.zc1.d"}, "sessionState": 5}}})";
  // The keys of `files` are relative to the case's directory; "$D" is replaced in file contents,
  // arguments and expected texts, but not in those keys.
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::vector<std::string> args;
    int want_code;
    std::string want_out;
    std::string want_err;
  };
  // The cases run from a readable collection through absent files and collections moved aside to
  // failures and usage errors. An empty file counts as a collection without sessions and exits
  // with kExitShown. In the case of a directory, the file x below state/sessions.json makes
  // sessions.json itself a directory.
  const Case kCases[] = {
      {"the collection, as a table",
       {{"state/sessions.json", doc}},
       {"--file", "$D/state/sessions.json"},
       kExitShown,
       table,
       ""},
      {"the collection, as JSON",
       {{"state/sessions.json", doc}},
       {"--json", "--file=$D/state/sessions.json"},
       kExitShown,
       json,
       ""},
      {"the file that the configuration names",
       {{"state/sessions.json", doc}, {"config.yml", "mapFilePath: $D/state/sessions.json\n"}},
       {"--config", "$D/config.yml"},
       kExitShown,
       table,
       ""},
      {"the file that the default configuration names",
       {{"state/sessions.json", doc}, {"default.yml", "mapFilePath: $D/state/sessions.json\n"}},
       {},
       kExitShown,
       table,
       ""},
      {"an empty file",
       {{"state/sessions.json", ""}},
       {"--file", "$D/state/sessions.json"},
       kExitShown,
       "no session in the sessions collection at $D/state/sessions.json\n",
       ""},
      {"no file",
       {},
       {"--file", "$D/state/sessions.json"},
       kExitShown,
       "no sessions collection at $D/state/sessions.json (no session is granted)\n",
       ""},
      {"no file, JSON",
       {},
       {"--file", "$D/state/sessions.json", "--json"},
       kExitShown,
       "[]\n",
       "vezevodu-sessions: no sessions collection at $D/state/sessions.json (no session is "
       "granted)\n"},
      {"no directory",
       {},
       {"--file", "$D/gone/sessions.json"},
       kExitShown,
       "no sessions collection at $D/gone/sessions.json (no session is granted)\n",
       ""},
      {"no file, but a collection moved aside",
       {{"state/sessions.json_leftover_20261217T230000000000000Z", doc}},
       {"--file", "$D/state/sessions.json"},
       kExitShown,
       "no sessions collection at $D/state/sessions.json\n",
       "vezevodu-sessions: note: $D/state/sessions.json_leftover_20261217T230000000000000Z is a "
       "sessions collection that the plugin moved aside; keys it names may still be installed\n"},
      {"a file and a collection moved aside",
       {{"state/sessions.json", doc},
        {"state/sessions.json_undecodable_20261217T230000000000000Z", "{"}},
       {"--file", "$D/state/sessions.json"},
       kExitShown,
       table,
       "vezevodu-sessions: note: $D/state/sessions.json_undecodable_20261217T230000000000000Z "
       "is a sessions collection that the plugin moved aside; keys it names may still be "
       "installed\n"},
      // Nothing is shown of a file that does not decode, and it is not moved aside.
      {"a file that is not JSON",
       {{"state/sessions.json", "{\"latestTransactionID\": 7,"}},
       {"--file", "$D/state/sessions.json"},
       kExitFailed,
       "",
       "vezevodu-sessions: $D/state/sessions.json cannot be decoded as a sessions collection "
       "(its records are lost); nothing shown\n"},
      {"a damaged record",
       {{"state/sessions.json", damaged}},
       {"--file", "$D/state/sessions.json"},
       kExitFailed,
       "",
       "vezevodu-sessions: $D/state/sessions.json cannot be decoded as a sessions collection "
       "(damaged records: xrid1.bastionsession.zc1.d); nothing shown\n"},
      {"a directory",
       {{"state/sessions.json/x", ""}},
       {"--file", "$D/state/sessions.json"},
       kExitFailed,
       "",
       "vezevodu-sessions: cannot read $D/state/sessions.json: unsafe path "
       "$D/state/sessions.json: sessions.json is not a regular file\n"},
      {"no configuration",
       {},
       {"--config", "$D/none.yml"},
       kExitFailed,
       "",
       "vezevodu-sessions: cannot read the configuration $D/none.yml: open $D/none.yml: No such "
       "file or directory; name the sessions "
       "collection with --file PATH\n"},
      {"a configuration without the collection",
       {{"config.yml", "logDir: /var/log/x\n"}},
       {"--config", "$D/config.yml"},
       kExitFailed,
       "",
       "vezevodu-sessions: the configuration $D/config.yml names no sessions collection "
       "(mapFilePath); name it with --file PATH\n"},
      {"an unknown argument",
       {},
       {"--all"},
       kExitUsage,
       "",
       "vezevodu-sessions: unknown argument --all\n" + usage},
      {"an option without its value",
       {},
       {"--json", "--file"},
       kExitUsage,
       "",
       "vezevodu-sessions: --file needs a value\n" + usage},
      {"an option with an empty value",
       {},
       {"--config="},
       kExitUsage,
       "",
       "vezevodu-sessions: --config needs a value\n" + usage},
  };
  for (const Case& c : kCases) {
    // The case name becomes the directory name, so names must be unique and free of slashes. Their
    // spaces also put paths with blanks through the command.
    const std::string dir = dir_ / c.name;
    testutil::MakeDir(dir);
    // Made even for a case without files, which keeps "no file" apart from "no directory", where
    // the parent itself is absent.
    testutil::MakeDir(dir + "/state");
    for (const auto& [rel, content] : c.files) {
      testutil::WriteText(dir + "/" + rel, Replace(content, "$D", dir));
    }
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(Replace(a, "$D", dir));
    // Taken after the case's files are written and just before the run, so a difference afterwards
    // is the command's doing.
    const auto before = Snapshot(dir);
    // default.yml is passed in each case but written in one only. The others name a file or a
    // configuration themselves, or stop at their arguments.
    const Outcome got = RunCommand(args, dir + "/default.yml");
    EXPECT_EQ(got.code, c.want_code) << c.name;
    EXPECT_EQ(got.out, Replace(c.want_out, "$D", dir)) << c.name;
    EXPECT_EQ(got.err, Replace(c.want_err, "$D", dir)) << c.name;
    // Also shows that a file that cannot be decoded stays where it is and that no extra file
    // appears beside it.
    EXPECT_EQ(Snapshot(dir), before) << c.name << ": the command changed a file";
  }
}

// Run as a user who may not read the collection (as the plugin's own files are kept by
// root), the command says so and fails.
TEST_F(CommandTest, RefusedToAUserWhoCannotReadTheCollection) {
  const std::string path = dir_ / "state/sessions.json";
  // Mode 0600 leaves the file readable by its owner alone, so the child must run as a different
  // user for the refusal to occur.
  testutil::WriteText(path, *sessionrecord::MarshalSessionsCollection(testcollection::Collection()),
                      0600);
  const struct passwd* nobody = ::getpwnam("nobody");
  // Falls back to 65534 for user and group when the host has no account called nobody.
  const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
  const gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The change of user cannot be taken back, so it happens in a child process, and the pipe brings
  // the command's output to the parent.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves only through _exit, so it neither tears down the fixture's directory, which
  // the parent still uses, nor goes on to other tests.
  if (pid == 0) {
    ::close(fds[0]);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Without the privilege to do this the child exits with 100, and the status check
    // below fails.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    // The configuration path may point nowhere because --file keeps the command from reading it.
    const Outcome o = RunCommand({"--file", path}, "/nonexistent.yml");
    // The NUL byte separates the two outputs, so one pipe can carry both.
    const std::string report = o.out + '\0' + o.err;
    // A short write exits with 101, which like 100 lies outside the command's own statuses and so
    // cannot be taken for one.
    if (::write(fds[1], report.data(), report.size()) != static_cast<ssize_t>(report.size())) {
      ::_exit(101);
    }
    ::_exit(o.code);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  // Reads until end of file, which comes only once each write end is closed; that is why the
  // parent closes its own copy first.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  // Waits only after the pipe is drained, so the child cannot hang on a full pipe while the parent
  // waits for it.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status is meaningful only for a process that ended normally, not for one killed by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kExitFailed);
  // The explicit length of 1 is needed because a string built from "\0" alone would be empty. The
  // NUL comes first, which proves that nothing was written to the output stream.
  EXPECT_EQ(report, std::string("\0", 1) + "vezevodu-sessions: cannot read " + path +
                        ": permission denied; run as root\n");
}

}  // namespace
}  // namespace vezevodu::grantsview
