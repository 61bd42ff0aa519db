// End-to-end tests of serving: vezevodu-host starts the stand-in plugin (the real
// BastionsPlugin behind ServeBastionsPlugin, or a fake) and drives it as the host agent does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/common/pluginserve/autotls.h"
#include "agent/common/pluginserve/handshake.h"
#include "tools/testplugin/test_handshake.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::pluginserve {
namespace {

using testutil::ReadText;

// VZ_BIN_DIR has to be defined as a string when this is compiled. The two paths below are built
// from kBin, so it must stay defined ahead of them.
const std::string kBin = VZ_BIN_DIR;
const std::string kHost = kBin + "/vezevodu-host";
const std::string kPlugin = kBin + "/vezevodu-testplugin";

// A newline at the end of the text does not produce an extra empty line, but blank lines in the
// middle are kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What one run of the host driver left behind. An exit_code of -1 with empty texts means that the
// driver could not be started at all.
struct HostRun {
  int exit_code = -1;
  std::string out;            // the host's standard output
  std::string err;            // the host's standard error
  std::string plugin_stderr;  // the plugin's inherited standard error
  std::vector<std::string> lines() const { return Lines(out); }
  // The first result line starting with `prefix`, or "".
  std::string Line(const std::string& prefix) const {
    // rfind with position 0 tests the start of the line alone. Since a missing line gives "",
    // tests compare with "" to assert that a step printed nothing.
    for (const std::string& l : lines()) {
      if (l.rfind(prefix, 0) == 0) return l;
    }
    return "";
  }
};

// Each test gets a new fixture object and so its own temporary directory. Runs within one test
// share that directory, and the host's two output files are truncated at the start of each run.
class ServeE2ETest : public ::testing::Test {
 protected:
  // Runs vezevodu-host with the test cookie, the plugin's TMPDIR in our temp dir and its
  // inherited standard error in a file; `plugin` is the plugin's command line.
  HostRun Host(std::vector<std::string> args,
               std::vector<std::string> plugin = {kPlugin, "bastions"}) {
    std::vector<std::string> argv = {kHost,
                                     "--cookie",
                                     testplugin::kCookieValue,
                                     "--env",
                                     "TMPDIR=" + dir_.path(),
                                     "--plugin-stderr",
                                     dir_ / "plugin-stderr"};
    // The test's own options follow the defaults, so that a second --cookie or another TMPDIR can
    // replace the value given above. Everything after "--" is the plugin's command line.
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--");
    argv.insert(argv.end(), plugin.begin(), plugin.end());
    return Run(argv);
  }

  HostRun Run(const std::vector<std::string>& argv) {
    // Output goes to files and not to pipes: the host cannot block on a full pipe while this
    // process sits in waitpid, and the texts can be read after it has ended.
    const std::string out = dir_ / "host-stdout", err = dir_ / "host-stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> cargv;
    // The pointers borrow from argv, which outlives the spawn call. The array must end with a null
    // pointer.
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t pid;
    HostRun r;
    if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) return r;
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal is reported the way a shell does it: SIGKILL, number 9, becomes 137.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadText(out);
    r.err = ReadText(err);
    r.plugin_stderr = ReadText(dir_ / "plugin-stderr");
    return r;
  }

  // Files left in the plugin's temporary directory, other than our own.
  std::vector<std::string> Leftovers() {
    // Sockets are created in this directory as "plugin" plus a number, so the prefix finds them.
    // The plugin's standard error file shares the prefix and has to be excluded by name.
    std::vector<std::string> out;
    for (const std::string& name : dir_.List()) {
      if (name.rfind("plugin", 0) == 0 && name != "plugin-stderr") out.push_back(name);
    }
    return out;
  }

  testutil::TempDir dir_;
};

// The script queries the socket and the status without a start command, so the plugin must answer
// as "stopped". The sixth handshake field is empty because this run does not use TLS.
TEST_F(ServeE2ETest, HandshakeSocketAndStatusOfANeverStartedPlugin) {
  HostRun r = Host({"socket", "status", "shutdown"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string line = r.Line("handshake: ");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(handshake: 1\|1\|unix\|(.*)\|grpc\|)")))
      << line;
  const std::string socket = m[1];
  EXPECT_TRUE(std::regex_match(socket, std::regex(dir_.path() + "/plugin[0-9]+"))) << socket;
  // Skips the directory and the 7 characters of "/plugin" to reach the number, which must fit into
  // 32 bits. Parsing it as a 64-bit value lets a larger number fail the comparison.
  EXPECT_LE(std::stoull(socket.substr(dir_.path().size() + 7)), 0xFFFFFFFFull);

  EXPECT_EQ(r.Line("socket: "), "socket: path=" + socket + " mode=0770 type=socket");
  EXPECT_EQ(r.Line("status: "),
            R"(status: name="Vezevodu" version="1.44.0-5257" status="stopped" messages=[])");
  // The server stops at once, so the reply may be cut off.
  EXPECT_TRUE(std::regex_match(r.Line("shutdown: "), std::regex("shutdown: (ok|no reply, .*)")));
  EXPECT_EQ(r.Line("exit: "), "exit: status=0");
  // The socket file must be gone once the process has exited, and the directory must hold no other
  // one.
  EXPECT_EQ(r.Line("socket after exit: "), "socket after exit: path=" + socket + " missing");
  EXPECT_TRUE(Leftovers().empty());

  // The framework's own log is JSON on the inherited standard error.
  std::vector<std::string> log = Lines(r.plugin_stderr);
  // Has to stop the test here, because the next check reads log[0].
  ASSERT_FALSE(log.empty()) << r.plugin_stderr;
  EXPECT_TRUE(std::regex_match(
      log[0], std::regex(R"re(\{"@level":"debug","@message":"plugin address","@timestamp":")re"
                         R"re([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6})re"
                         R"re((Z|[+-][0-9]{2}:[0-9]{2})","address":")re" +
                         socket + R"re(","network":"unix"\})re")))
      << log[0];
}

// The name "proto.plugin" is a gRPC service that this server really offers, yet the health service
// starts out with just "" and "plugin". Its NotFound shows that health names are separate from the
// served services.
TEST_F(ServeE2ETest, HealthAnswersForTheServerAndThePluginOnly) {
  HostRun r = Host({"health", "", "health", "plugin", "health", "proto.plugin", "shutdown"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.Line("health \"\""), R"(health "": SERVING)");
  EXPECT_EQ(r.Line("health \"plugin\""), R"(health "plugin": SERVING)");
  EXPECT_EQ(r.Line("health \"proto.plugin\""),
            R"(health "proto.plugin": error code=NotFound message="unknown service")");
}

TEST_F(ServeE2ETest, ReflectionListsEveryServiceWithItsFile) {
  HostRun r = Host({"reflect", "shutdown"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<std::string> got;
  for (const std::string& l : r.lines()) {
    // The colon and space matter: they leave out the "reflect-answer:", "reflect-file:" and
    // similar lines, which the next test examines.
    if (l.rfind("reflect: ", 0) == 0) got.push_back(l);
  }
  // Compared as an ordered list, so a service that is missing, added or out of place fails the
  // test.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "reflect: grpc.health.v1.Health file=grpc/health/v1/health.proto "
                     "methods=Check,Watch",
                     "reflect: grpc.reflection.v1alpha.ServerReflection "
                     "file=src/proto/grpc/reflection/v1alpha/reflection.proto "
                     "methods=ServerReflectionInfo",
                     "reflect: plugin.GRPCBroker file=grpc_broker.proto methods=StartStream",
                     "reflect: plugin.GRPCController file=grpc_controller.proto methods=Shutdown",
                     "reflect: plugin.GRPCStdio file=grpc_stdio.proto methods=StreamStdio",
                     "reflect: proto.plugin file=tovrik_cloud_agent_plugin.proto "
                     "methods=Start,Stop,Status",
                 }));
}

// Standard tools ask for several things on one stream: every answer must be its own,
// starting with the file asked for and followed only by what that file imports.
TEST_F(ServeE2ETest, ReflectionAnswersEveryRequestOnOneStreamWithItsOwnFiles) {
  HostRun r = Host({"reflect", "shutdown"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::map<std::string, std::string> answers;  // request -> files of its answer
  std::vector<std::string> plugin_file;        // the description of the plugin's own file
  for (const std::string& l : r.lines()) {
    static const std::regex kAnswer("reflect-answer: (\\S+) files=(\\S*)");
    std::smatch m;
    // The first group is the request and the second the comma-separated files of its answer. The
    // whole map is compared below, so an answer to a request not listed there fails too.
    if (std::regex_match(l, m, kAnswer)) answers[m[1]] = m[2];
    // Collects the file, message and service lines that describe the plugin's own file. Answer
    // lines are left out because they name files without describing them.
    if (l.rfind("reflect-", 0) == 0 && l.find(" tovrik_cloud_agent_plugin.proto") != l.npos &&
        l.rfind("reflect-answer", 0) != 0) {
      plugin_file.push_back(l);
    }
  }
  const std::string health = "grpc/health/v1/health.proto";
  const std::string reflection = "src/proto/grpc/reflection/v1alpha/reflection.proto";
  // StreamStdio takes a google.protobuf.Empty, so this file imports empty.proto and the answer
  // needs both. The file asked for comes first.
  const std::string stdio = "grpc_stdio.proto,google/protobuf/empty.proto";
  EXPECT_EQ(answers,
            (std::map<std::string, std::string>{
                {"symbol=grpc.health.v1.Health", health},
                {"symbol=grpc.reflection.v1alpha.ServerReflection", reflection},
                {"symbol=plugin.GRPCBroker", "grpc_broker.proto"},
                {"symbol=plugin.GRPCController", "grpc_controller.proto"},
                {"symbol=plugin.GRPCStdio", stdio},
                {"symbol=proto.plugin", "tovrik_cloud_agent_plugin.proto"},
                {"file=" + health, health},
                {"file=" + reflection, reflection},
                {"file=grpc_broker.proto", "grpc_broker.proto"},
                {"file=grpc_controller.proto", "grpc_controller.proto"},
                {"file=grpc_stdio.proto", stdio},
                {"file=google/protobuf/empty.proto", "google/protobuf/empty.proto"},
                {"file=tovrik_cloud_agent_plugin.proto", "tovrik_cloud_agent_plugin.proto"},
            }));
  // The plugin's protocol as the host agent knows it: messages in declaration order, each
  // field with its number, type and JSON name, and the three unary calls.
  EXPECT_EQ(plugin_file,
            (std::vector<std::string>{
                "reflect-file: tovrik_cloud_agent_plugin.proto package=proto syntax=proto3 "
                "imports=",
                "reflect-message: tovrik_cloud_agent_plugin.proto StartResponse "
                "success=1,bool,json=success",
                "reflect-message: tovrik_cloud_agent_plugin.proto StopResponse "
                "success=1,bool,json=success",
                "reflect-message: tovrik_cloud_agent_plugin.proto StatusResponse "
                "name=1,string,json=name version=2,string,json=version "
                "status=3,string,json=status messages=4,repeated string,json=messages",
                "reflect-message: tovrik_cloud_agent_plugin.proto Empty",
                "reflect-service: tovrik_cloud_agent_plugin.proto plugin "
                "Start(.proto.Empty)=.proto.StartResponse Stop(.proto.Empty)=.proto.StopResponse "
                "Status(.proto.Empty)=.proto.StatusResponse",
            }));
}

// Shutdown ends serving at once, even while a Stop is still at work: the process exits
// with status 0 well within the host's patience and leaves no socket behind.
TEST_F(ServeE2ETest, ShutdownDuringALongStopEndsThePluginAtOnce) {
  // The Stop would take 3600 seconds while the host waits at most 10, so a shutdown that waited
  // for it would fail the test. "stop-async" lets the script go on, and "await-stderr" holds it
  // until "stop begun" appears, so that the shutdown really meets a Stop in progress.
  HostRun r = Host({"--env", "VZ_TESTPLUGIN_STOP_SECONDS=3600", "--timeout", "10", "stop-async",
                    "await-stderr", "stop begun", "shutdown", "wait"},
                   {kPlugin, "fake"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.Line("wait: "), "wait: status=0") << r.out;
  EXPECT_EQ(r.Line("exit: "), "exit: status=0");
  // The host's Stop ends with an error: the plugin went away under it.
  EXPECT_TRUE(std::regex_match(r.Line("stop: "), std::regex("stop: error code=.*"))) << r.out;
  EXPECT_TRUE(std::regex_match(r.Line("socket after exit: "),
                               std::regex("socket after exit: path=.* missing")));
  EXPECT_TRUE(Leftovers().empty());
}

// The error text must arrive unchanged, including its angle brackets, which the JSON log would
// escape. The status call afterwards shows that a failed start leaves the plugin serving and
// "stopped".
TEST_F(ServeE2ETest, FailingStartAnswersUnknownWithTheErrorText) {
  HostRun r = Host({"--env", "VZ_TESTPLUGIN_START_ERROR=Failed to get instance principal <x>",
                    "start", "status", "shutdown"},
                   {kPlugin, "fake"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.Line("start: "),
            R"(start: error code=Unknown message="Failed to get instance principal <x>")");
  EXPECT_EQ(r.Line("status: "),
            R"(status: name="fake" version="0.0.1" status="stopped" messages=[fake plugin])");
}

// Forwarding runs alongside the calls, so the script waits for both texts before the shutdown;
// otherwise serving could end with pieces still undelivered.
TEST_F(ServeE2ETest, OutputAfterTheHandshakeReachesTheHostOnItsOwnChannel) {
  HostRun r =
      Host({"--env", "VZ_TESTPLUGIN_STDOUT=to-stdout-1\n", "--env",
            "VZ_TESTPLUGIN_STDERR=to-stderr-2\n", "--env", "VZ_TESTPLUGIN_PLAIN=plain-line-3",
            "status", "await-stdout", "to-stdout-1", "await-stderr", "to-stderr-2", "shutdown"},
           {kPlugin, "fake"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // STDOUT pieces land on the host's standard output, STDERR pieces on its standard error;
  // the plugin's inherited standard error saw neither.
  EXPECT_TRUE(Contains(r.out, "to-stdout-1\n"));
  // The negative checks catch swapped channels, which a search for the expected text alone could
  // miss if both outputs received everything.
  EXPECT_FALSE(Contains(r.out, "to-stderr-2"));
  EXPECT_TRUE(Contains(r.err, "to-stderr-2\n"));
  EXPECT_FALSE(Contains(r.err, "to-stdout-1"));
  EXPECT_FALSE(Contains(r.plugin_stderr, "to-stdout-1"));
  EXPECT_FALSE(Contains(r.plugin_stderr, "to-stderr-2"));
  // The plain logger writes to the inherited standard error, not through the pipes.
  EXPECT_TRUE(Contains(r.plugin_stderr, "plain-line-3\n")) << r.plugin_stderr;
  EXPECT_FALSE(Contains(r.out + r.err, "plain-line-3"));
}

// Each SIGINT writes a byte to a pipe, and the thread reading it logs the running count. Two
// separate arrivals must therefore leave entries with the counts 1 and 2, and the plugin must
// still answer and exit normally.
TEST_F(ServeE2ETest, InterruptsAreIgnoredAndCounted) {
  // Signals of one kind that arrive together merge into one, so give each time to land.
  HostRun r = Host(
      {"signal", "INT", "sleep", "0.2", "signal", "INT", "sleep", "0.2", "status", "shutdown"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.Line("status: "),
            R"(status: name="Vezevodu" version="1.44.0-5257" status="stopped" messages=[])");
  EXPECT_EQ(r.Line("exit: "), "exit: status=0");
  for (int count : {1, 2}) {
    EXPECT_TRUE(Contains(r.plugin_stderr,
                         R"("@level":"trace","@message":"plugin received interrupt signal, )"
                         R"(ignoring","@timestamp":")"))
        << r.plugin_stderr;
    // The closing brace is part of the search, so a count of 1 is not found inside a larger number
    // such as 12.
    EXPECT_TRUE(Contains(r.plugin_stderr, "\"count\":" + std::to_string(count) + "}"))
        << r.plugin_stderr;
  }
}

TEST_F(ServeE2ETest, BrokerAcceptsAndSendsNothing) {
  HostRun r = Host({"broker", "status", "shutdown"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The host sends one ConnInfo on the stream. The broker holds it and writes nothing back, so the
  // host receives 0 and the stream still ends with ok.
  EXPECT_EQ(r.Line("broker: "), "broker: sent=1 received=0 ok");
  EXPECT_EQ(r.Line("exit: "), "exit: status=0");
}

TEST_F(ServeE2ETest, WithoutTheRightCookieThePluginRefusesWithTheNotice) {
  const std::string notice =
      "This binary is a plugin. These are not meant to be executed directly.\n"
      "Please execute the program that consumes these plugins, which will\n"
      "load any plugins automatically\n";
  // Covers a cookie that is absent and one with the wrong value; both must lead to the same
  // refusal.
  for (const std::vector<std::string>& cookie_args :
       {std::vector<std::string>{"--no-cookie"},
        std::vector<std::string>{"--cookie", "5a1e0c3b-7d2f-4e8a-9b6c-0d1e2f3a4b5c"}}) {
    HostRun r = Host(cookie_args);
    EXPECT_EQ(r.exit_code, 1);
    // Compared in full and not searched for, so a log line before or after the notice would fail
    // the test.
    EXPECT_EQ(r.plugin_stderr, notice);
    EXPECT_EQ(r.Line("handshake: "), "");
    EXPECT_TRUE(Contains(r.err, "plugin exited before completing the handshake (status=1)"))
        << r.err;
    EXPECT_EQ(r.Line("exit: "), "exit: status=1");
  }
}

TEST_F(ServeE2ETest, UnreadableVersionsAreReportedAndVersionOneIsAnswered) {
  HostRun r = Host({"--versions", "1,abc", "status", "shutdown"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The notice must come first and has no newline of its own, so the brace that opens the first
  // JSON log entry follows it directly.
  EXPECT_EQ(r.plugin_stderr.rfind("server sent invalid plugin version \"abc\"{", 0), 0u)
      << r.plugin_stderr;
  EXPECT_TRUE(Contains(r.Line("handshake: "), "handshake: 1|1|unix|"));

  // A host that offers only version 2 still gets 1, and the host driver says why it stops.
  HostRun two = Host({"--versions", "2"});
  // Rejecting the mismatch is left to the host: the plugin prints its handshake with version 1 all
  // the same, and the driver then stops with an error.
  EXPECT_EQ(two.exit_code, 1);
  EXPECT_TRUE(Contains(two.Line("handshake: "), "handshake: 1|1|unix|"));
  EXPECT_TRUE(Contains(two.err, ": application protocol version 1 was not offered (2)")) << two.err;
}

// A failure during start-up is logged on the plugin's standard error, and the plugin exits with
// status 0 without a handshake line. The host, left without one, exits with 1. A wrong cookie
// differs in that the plugin itself exits with 1.
TEST_F(ServeE2ETest, ServingEndsQuietlyWhenItCannotStart) {
  struct Case {
    std::vector<std::string> args;
    std::string mode;
    std::string want_log;
  };
  const Case kCases[] = {
      {{"--env", "TMPDIR=/nonexistent-vz-dir"},
       "bastions",
       R"("@level":"error","@message":"plugin init error","@timestamp":")"},
      {{}, "not-grpc", R"("@level":"error","@message":"protocol init","@timestamp":")"},
      {{}, "failing-hook", R"("@level":"error","@message":"protocol init","@timestamp":")"},
  };
  // Matched to kCases by index, so a new case needs an entry here at the same position. The first
  // text stops after "plugin" because the number in the socket name varies.
  const std::string kWantError[] = {
      R"("error":"open /nonexistent-vz-dir/plugin)",
      R"("error":"\"Plain\" is not a GRPC-compatible plugin"})",
      R"("error":"error registering \"Failing\": hook refused"})",
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    HostRun r = Host(c.args, {kPlugin, c.mode});
    EXPECT_EQ(r.exit_code, 1) << c.mode;
    EXPECT_EQ(r.Line("handshake: "), "") << c.mode;
    EXPECT_TRUE(Contains(r.err, "plugin exited before completing the handshake (status=0)"))
        << c.mode << r.err;
    EXPECT_TRUE(Contains(r.plugin_stderr, c.want_log)) << c.mode << r.plugin_stderr;
    EXPECT_TRUE(Contains(r.plugin_stderr, kWantError[i])) << c.mode << r.plugin_stderr;
    EXPECT_TRUE(Leftovers().empty()) << c.mode;  // no socket file left behind
  }
}

// The first run is the good case, in which both sides present the certificates the other expects.
// The later runs change one thing about how the host connects and must fail before a call gets
// through.
TEST_F(ServeE2ETest, MutualTLSServerCertificateIsVerifiedAndStrangersAreRefused) {
  HostRun ok = Host({"--mtls", "status", "shutdown"});
  ASSERT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.Line("connect: "), "connect: ok");
  EXPECT_EQ(ok.Line("status: "),
            R"(status: name="Vezevodu" version="1.44.0-5257" status="stopped" messages=[])");
  EXPECT_EQ(ok.Line("exit: "), "exit: status=0");
  EXPECT_TRUE(Contains(ok.plugin_stderr,
                       R"({"@level":"info","@message":"configuring server automatic mTLS",)"));
  // The sixth field: the server certificate's DER in unpadded standard base64.
  auto hs = ParseHandshakeLine(ok.Line("handshake: ").substr(11));
  // Parsing started after the 11 characters of "handshake: ", so this is the line as the plugin
  // printed it. The decoded certificate must then convert to PEM, which fails for bytes that are
  // not exactly one certificate.
  ASSERT_TRUE(hs.ok()) << hs.error().Text();
  EXPECT_FALSE(Contains(ok.Line("handshake: "), "="));
  EXPECT_TRUE(CertificateDERToPEM(hs->cert_der).ok());

  // A host that trusts another server certificate refuses this plugin; a client that
  // presents another certificate, or none, is refused by the plugin.
  for (const char* dial : {"wrong-root", "wrong-cert", "plaintext"}) {
    HostRun r = Host({"--mtls", "--dial", dial, "--timeout", "3", "status"});
    // TRANSIENT_FAILURE is the gRPC channel state after a failed connection attempt. The status
    // call on such a channel ends with Unavailable and does not reach the plugin.
    EXPECT_EQ(r.Line("connect: "), "connect: failed (TRANSIENT_FAILURE)") << dial << r.out;
    EXPECT_TRUE(Contains(r.Line("status: "), "status: error code=Unavailable")) << dial;
  }
}

// The plugin logs the unreadable certificate and keeps serving with TLS, but no client certificate
// can match an empty pool. The host's connection therefore fails; it does not fall back to a
// connection without client verification.
TEST_F(ServeE2ETest, AnUnparsableClientCertificateLeavesAnEmptyPool) {
  HostRun r = Host(
      {"--mtls", "--env", "PLUGIN_CLIENT_CERT=not a <certificate>", "--timeout", "3", "status"});
  EXPECT_EQ(r.Line("connect: "), "connect: failed (TRANSIENT_FAILURE)") << r.out;
  EXPECT_TRUE(Contains(r.plugin_stderr,
                       R"({"@level":"error","@message":"client cert provided but failed to parse",)"
                       R"("@timestamp":")"))
      << r.plugin_stderr;
  EXPECT_TRUE(Contains(r.plugin_stderr, R"("cert":"not a \u003ccertificate\u003e"})"));
}

TEST_F(ServeE2ETest, TheHostDriverExplainsABadHandshake) {
  struct Case {
    std::string script;
    std::string want;
  };
  // Shell scripts play the plugin here, each breaking the handshake at a different point. "exec
  // sleep 5" keeps the process alive after its line, so the host has to judge the line itself and
  // not an early exit. The sleep replaces the shell, so no child process is left when the host
  // ends it.
  const Case kCases[] = {
      {"echo hello", R"(bad handshake line "hello\n": handshake line has 1 fields, want 6)"},
      {"echo '1|1|unix|/nonexistent-vz-dir/sock|grpc|'; exec sleep 5",
       "plugin socket /nonexistent-vz-dir/sock is missing: stat: No such file or directory"},
      {"echo '1|1|tcp|127.0.0.1:1|grpc|'; exec sleep 5", R"(: unsupported network "tcp")"},
      {"exit 3", "plugin exited before completing the handshake (status=3)"},
  };
  for (const Case& c : kCases) {
    HostRun r = Host({"status"}, {"/bin/sh", "-c", c.script});
    EXPECT_EQ(r.exit_code, 1) << c.script;
    EXPECT_TRUE(Contains(r.err, c.want)) << c.script << "\n" << r.err;
    // An empty result shows that the driver gave up before it ran the script's status command.
    EXPECT_EQ(r.Line("status: "), "") << c.script;  // nothing was called
  }
}

}  // namespace
}  // namespace vezevodu::pluginserve
