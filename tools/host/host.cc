// vezevodu-host: starts a plugin the way the host agent does (cookie, protocol versions,
// optionally mutual TLS), reads and checks its handshake line, dials its socket, forwards
// its standard output and standard error, runs the calls given on the command line and
// reports how the plugin ended. Used by the demo and the end-to-end tests, and shipped in
// the package for operators to check an installation.
//
//   vezevodu-host [OPTIONS] [COMMAND...] -- PLUGIN [PLUGIN-ARG...]
//
// Options:
//   --cookie VALUE        the cookie value (default: this process's own
//                         TOVRIK_CLOUD_AGENT_PLUGIN_COOKIE, passed on as it is)
//   --no-cookie           start the plugin without the cookie variable
//   --env NAME=VALUE      set a variable in the plugin's environment (repeatable)
//   --unset NAME          remove a variable from the plugin's environment (repeatable)
//   --versions LIST       PLUGIN_PROTOCOL_VERSIONS for the plugin (default "1")
//   --mtls                make a client certificate, pass it in PLUGIN_CLIENT_CERT and dial
//                         with TLS, trusting only the certificate of the handshake line
//   --dial MODE           how to dial under --mtls: "matching" (default), "wrong-cert"
//                         (present another client certificate), "plaintext" (no TLS),
//                         "wrong-root" (trust another server certificate)
//   --plugin-stderr FILE  the plugin's own standard error goes to FILE (default: ours)
//   --timeout SECONDS     limit for the handshake, connecting, awaits and exits (default 10)
//   --no-stdio            do not open the stdio stream
//
// Commands, run in order once connected; each prints one line on standard output:
//   status | start | stop      call proto.plugin
//   stop-async                 call Stop on a thread of its own and go on at once; its
//                              "stop: ..." line comes when it is answered
//   health NAME                grpc.health.v1.Health/Check for NAME ("" for the server)
//   reflect                    on one reflection stream: list the services; ask for the
//                              file of each service ("reflect: NAME file=F methods=..."; F
//                              is the answer's first file when that one declares the
//                              service, else "?"); then ask for every file those answers
//                              held by its name. Each answer's files are listed in order
//                              ("reflect-answer: symbol=NAME files=..." / "file=F"), and
//                              each file asked for by name is described: its package,
//                              syntax and imports ("reflect-file: F ..."), each message with
//                              its fields as name=number,type,json=JSON name
//                              ("reflect-message: F MESSAGE ...") and each service with its
//                              methods ("reflect-service: F SERVICE Method(In)=Out ...")
//   broker                     open GRPCBroker.StartStream, send one ConnInfo, close
//   socket                     the socket's path, mode and type
//   signal NAME                send a signal (INT, TERM, KILL, ...) to the plugin
//   sleep SECONDS              wait
//   await-stdout TEXT          wait until the forwarded standard output contains TEXT
//   await-stderr TEXT          the same for standard error
//   await-file PATH            wait until PATH exists (lets a script decide when to go on)
//   shutdown                   call plugin.GRPCController/Shutdown
//   wait                       wait for the plugin to exit
//
// Forwarded StdioData go, as they are, to our standard output (STDOUT) and standard
// error (STDERR). At the end a plugin that still runs is killed; the last lines say how
// it ended ("exit: status=0" or "exit: signal=SIGKILL") and whether its socket is gone.
//
// Exit status: 0 when every step worked as asked (failed calls are results, printed as
// "<command>: error code=<code> message=<text>"); 1 when the plugin could not be started
// or dialed, its handshake line was bad, its socket was missing, an await timed out or it
// wrote to its inherited standard output after the handshake; 2 for a usage error.
#include "tools/host/host.h"

#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>

#include "agent/common/ensurefips/tls_policy.h"
#include "agent/common/pluginserve/autotls.h"
#include "agent/common/pluginserve/handshake.h"
#include "agent/proto/grpc_controller.grpc.pb.h"
#include "agent/shared/grpc_adapters.h"
#include "core/base/text.h"
#include "tools/host/commands.h"
#include "tools/host/plugin_process.h"

namespace vezevodu::host {
namespace {

using namespace std::chrono_literals;

constexpr int kUsageExit = 2;

int Usage(const std::string& problem) {
  Fail(problem);
  Fail("usage: vezevodu-host [OPTIONS] [COMMAND...] -- PLUGIN [PLUGIN-ARG...]");
  return kUsageExit;
}

// Number of arguments each command takes.
const std::map<std::string, int, std::less<>>& CommandArity() {
  static const auto* arity = new std::map<std::string, int, std::less<>>{
      {"status", 0},       {"start", 0},        {"stop", 0},       {"stop-async", 0}, {"health", 1},
      {"reflect", 0},      {"broker", 0},       {"socket", 0},     {"signal", 1},     {"sleep", 1},
      {"await-stdout", 1}, {"await-stderr", 1}, {"await-file", 1}, {"shutdown", 0},   {"wait", 0},
  };
  return *arity;
}

std::optional<int> ParseArgs(int argc, char** argv, Options* o) {
  int i = 1;
  auto value = [&](const char* flag) -> std::optional<std::string> {
    if (i + 1 >= argc) return std::nullopt;
    (void)flag;
    return std::string(argv[++i]);
  };
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.rfind("--", 0) == 0) {
      std::optional<std::string> v;
      if (a == "--no-cookie") {
        o->no_cookie = true;
      } else if (a == "--mtls") {
        o->mtls = true;
      } else if (a == "--no-stdio") {
        o->stdio = false;
      } else if (a == "--cookie" || a == "--env" || a == "--unset" || a == "--versions" ||
                 a == "--dial" || a == "--plugin-stderr" || a == "--timeout") {
        if (!(v = value(a.c_str()))) return Usage(a + " needs a value");
        if (a == "--cookie") o->cookie = *v;
        if (a == "--env") {
          if (v->find('=') == std::string::npos) return Usage("--env needs NAME=VALUE");
          o->env.push_back(*v);
        }
        if (a == "--unset") o->unset.push_back(*v);
        if (a == "--versions") o->versions = *v;
        if (a == "--plugin-stderr") o->plugin_stderr = *v;
        if (a == "--timeout") {
          char* end = nullptr;
          const double s = std::strtod(v->c_str(), &end);
          if (end == v->c_str() || *end != '\0' || s <= 0) return Usage("bad --timeout " + *v);
          o->timeout = std::chrono::milliseconds(static_cast<int64_t>(s * 1000));
        }
        if (a == "--dial") {
          static const std::map<std::string, DialMode> kModes = {
              {"matching", DialMode::kMatching},
              {"wrong-cert", DialMode::kWrongCert},
              {"plaintext", DialMode::kPlaintext},
              {"wrong-root", DialMode::kWrongRoot}};
          auto it = kModes.find(*v);
          if (it == kModes.end()) return Usage("unknown --dial mode " + *v);
          o->dial = it->second;
        }
      } else {
        return Usage("unknown option " + a);
      }
      continue;
    }
    auto it = CommandArity().find(a);
    if (it == CommandArity().end()) return Usage("unknown command " + base::Quote(a));
    std::vector<std::string> cmd{a};
    for (int k = 0; k < it->second; ++k) {
      if (i + 1 >= argc || std::string_view(argv[i + 1]) == "--") {
        return Usage(a + " needs an argument");
      }
      cmd.emplace_back(argv[++i]);
    }
    o->commands.push_back(std::move(cmd));
  }
  for (; i < argc; ++i) o->plugin_argv.emplace_back(argv[i]);
  if (o->plugin_argv.empty()) return Usage("no plugin given after --");
  return std::nullopt;
}

int Main(int argc, char** argv) {
  Options o;
  if (std::optional<int> rc = ParseArgs(argc, argv, &o)) return *rc;
  ::signal(SIGPIPE, SIG_IGN);
  if (base::Error err = ensurefips::InstallProcessTLSPolicy()) {
    Fail(err.Text());
    return 1;
  }

  // The client certificate that the plugin is told to trust, and the one we present.
  std::optional<pluginserve::Certificate> client_cert, other_cert;
  if (o.mtls) {
    auto now = base::SystemClock().Now();
    base::Result<pluginserve::Certificate> a = pluginserve::GenerateCertificate(now);
    base::Result<pluginserve::Certificate> b = pluginserve::GenerateCertificate(now);
    if (!a.ok() || !b.ok()) {
      Fail("generating client certificate: " + (a.ok() ? b.error() : a.error()).Text());
      return 1;
    }
    client_cert = *a;
    other_cert = *b;
  }

  PluginProcess plugin;
  if (base::Error err =
          plugin.Spawn(o, PluginEnvironment(o, client_cert ? client_cert->cert_pem : ""))) {
    Fail(err.Text());
    return 1;
  }
  auto end = [&](int rc) {
    plugin.Kill();
    plugin.WaitExit(o.timeout);
    Out("exit: " + plugin.ExitText());
    return rc;
  };

  bool eof = false;
  std::optional<std::string> line = ReadHandshakeLine(plugin.stdout_fd(), o.timeout, &eof);
  if (!line) {
    if (eof && plugin.WaitExit(o.timeout)) {
      Fail("plugin exited before completing the handshake (" + plugin.ExitText() + ")");
    } else if (eof) {
      Fail("plugin closed its standard output before completing the handshake");
    } else {
      Fail("no handshake line from the plugin within " + base::FormatDuration(o.timeout));
    }
    return end(1);
  }
  Out("handshake: " + line->substr(0, line->size() - 1));

  base::Result<pluginserve::HandshakeLine> hs = pluginserve::ParseHandshakeLine(*line);
  std::string problem;
  if (!hs.ok()) {
    problem = hs.error().Text();
  } else if (hs->core_version != pluginserve::kCoreProtocolVersion) {
    problem = "unsupported core protocol version " + std::to_string(hs->core_version);
  } else if (("," + o.versions + ",").find("," + std::to_string(hs->app_version) + ",") ==
             std::string::npos) {
    problem = "application protocol version " + std::to_string(hs->app_version) +
              " was not offered (" + o.versions + ")";
  } else if (hs->network != pluginserve::kNetworkUnix) {
    problem = "unsupported network " + base::Quote(hs->network);
  } else if (hs->protocol != pluginserve::kProtocolGRPC) {
    problem = "unsupported protocol " + base::Quote(hs->protocol);
  } else if (o.mtls && hs->cert_der.empty()) {
    problem = "no server certificate although mutual TLS was asked for";
  } else if (!o.mtls && !hs->cert_der.empty()) {
    problem = "a server certificate although mutual TLS was not asked for";
  }
  if (!problem.empty()) {
    Fail("bad handshake line " + base::Quote(*line) + ": " + problem);
    return end(1);
  }

  // Whatever the plugin writes to its inherited standard output after the handshake line
  // breaks the protocol: everything should come through GRPCStdio.
  std::atomic<bool> stray_output{false};
  std::thread drain([&plugin, &stray_output] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(plugin.stdout_fd(), buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      stray_output = true;
      Fail("plugin wrote to its inherited standard output after the handshake: " +
           base::Quote(std::string_view(buf, static_cast<size_t>(n))));
    }
  });
  struct stat st {};
  if (::lstat(hs->address.c_str(), &st) != 0) {
    Fail("plugin socket " + hs->address + " is missing: " + base::PosixError("stat", errno).Text());
    const int rc = end(1);
    drain.join();
    return rc;
  }
  if (!S_ISSOCK(st.st_mode)) {
    Fail("plugin socket " + hs->address + " is not a socket");
    const int rc = end(1);
    drain.join();
    return rc;
  }

  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  grpc::ChannelArguments args;
  if (o.mtls && o.dial != DialMode::kPlaintext) {
    base::Result<std::string> server_pem = pluginserve::CertificateDERToPEM(hs->cert_der);
    if (!server_pem.ok()) {
      Fail("bad handshake line: server certificate: " + server_pem.error().Text());
      const int rc = end(1);
      drain.join();
      return rc;
    }
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = o.dial == DialMode::kWrongRoot ? other_cert->cert_pem : *server_pem;
    const pluginserve::Certificate& mine =
        o.dial == DialMode::kWrongCert ? *other_cert : *client_cert;
    tls.pem_private_key = mine.key_pem;
    tls.pem_cert_chain = mine.cert_pem;
    creds = grpc::SslCredentials(tls);
    args.SetSslTargetNameOverride(std::string(pluginserve::kCertificateHost));
  }
  auto channel = grpc::CreateCustomChannel("unix:" + hs->address, creds, args);
  std::string state;
  const bool connected = Connect(channel, o.timeout, &state);
  Out(std::string("connect: ") + (connected ? "ok" : "failed (" + state + ")"));

  StdioForwarder stdio;
  if (connected && o.stdio) stdio.Start(channel);
  Session session{o, plugin, hs->address, channel, stdio};
  for (const auto& cmd : o.commands) Run(session, cmd);

  // A plugin that was told to shut down gets the time limit to exit; others are killed.
  if (session.shutdown_sent) plugin.WaitExit(o.timeout);
  int rc = end(session.failed ? 1 : 0);
  for (std::thread& call : session.calls) call.join();  // the plugin is gone: each ends
  stdio.Stop();
  drain.join();
  SocketLine("socket after exit", hs->address);
  if (stray_output) rc = 1;
  return rc;
}

}  // namespace
}  // namespace vezevodu::host

int main(int argc, char** argv) { return vezevodu::host::Main(argc, argv); }
