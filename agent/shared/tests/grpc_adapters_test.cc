/*
 * Runs the server and client adapters against each other over an in-process channel, with a fake
 * plugin behind the server. A test sets the fake's answers, calls through the client and compares
 * what comes back, so each such call crosses both conversions. Two further tests need no server:
 * one calls a socket that does not exist, the other pins the serialized form of the messages.
 */
#include "agent/shared/grpc_adapters.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>

namespace vezevodu::shared {
namespace {

// A plugin whose answers the test sets; with `fault`, every call throws it instead.
class FakePlugin : public TovrikCloudAgentPlugin {
 public:
  base::Result<bool> start{true};
  StopOutcome stop{true, {}};
  base::Result<PluginStatus> status{PluginStatus{}};
  // Expected to throw; if it returned, the ordinary answer would follow. Empty means no fault.
  std::function<void()> fault;
  base::Result<bool> Start() override {
    if (fault) fault();
    return start;
  }
  StopOutcome Stop() override {
    if (fault) fault();
    return stop;
  }
  base::Result<PluginStatus> Status() override {
    if (fault) fault();
    return status;
  }
};

// Members are destroyed in reverse order, so the client goes first, then the server, then the
// registrar with the services, and the fake last. Keep registrar_ declared before server_, since
// the server uses the services it holds.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Registers through the plugin-set entry, as the serving layer does.
    struct Registrar : pluginserve::ServiceRegistrar {
      // Refers to the builder local to SetUp, so Register may be called only until SetUp returns.
      grpc::ServerBuilder& b;
      // The gRPC builder takes a plain pointer and no ownership; this list keeps the services
      // alive while the server runs.
      std::vector<std::shared_ptr<grpc::Service>> kept;
      explicit Registrar(grpc::ServerBuilder& builder) : b(builder) {}
      void Register(std::shared_ptr<grpc::Service> s) override {
        b.RegisterService(s.get());
        kept.push_back(std::move(s));
      }
    };
    registrar_ = std::make_unique<Registrar>(builder);
    // The entry may go out of scope after SetUp, because the service it registers holds its own
    // share of the fake.
    TovrikCloudAgentGRPCPlugin entry(fake_);
    ASSERT_TRUE(entry.GRPCServer(*registrar_).ok());
    // No listening port is added; the server is reached only through its in-process channel.
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    client_ = TovrikCloudAgentGRPCPlugin::GRPCClientFor(server_->InProcessChannel({}));
  }
  void TearDown() override { server_->Shutdown(); }

  std::shared_ptr<FakePlugin> fake_ = std::make_shared<FakePlugin>();
  std::unique_ptr<pluginserve::ServiceRegistrar> registrar_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<GRPCClient> client_;
};

TEST_F(AdapterTest, StartAndStopCarryTheBoolOrTheErrorAsUnknown) {
  const base::Error boom = base::Error::New("Failed to get instance principal provider: boom");
  struct Case {
    bool success;
    base::Error error;
    bool want_success;
    std::string want_error;  // empty: no error
  };
  const Case kCases[] = {
      {true, {}, true, ""},
      {false, {}, false, ""},
      // A failing operation is an UNKNOWN status with the text, never success=false; a Stop
      // that cleaned up but then failed reports the failure alone.
      {true, boom, false,
       "rpc error: code = Unknown desc = Failed to get instance principal provider: boom"},
  };
  // The ASSERT in here leaves only this lambda, so after a failure the loop still goes on to the
  // next call and case.
  const auto check = [&](const Case& c, bool success, const base::Error& error) {
    EXPECT_EQ(success, c.want_success) << c.want_error;
    EXPECT_EQ(error.ok() ? "" : error.Text(), c.want_error);
    if (error) {
      const auto* rpc = error.As<RPCError>();
      ASSERT_NE(rpc, nullptr);
      EXPECT_EQ(rpc->code(), grpc::StatusCode::UNKNOWN);
      // The message is the bare text from the plugin; the "rpc error" prefix belongs to Text()
      // alone.
      EXPECT_EQ(rpc->message(), boom.Text());
    }
  };
  for (const Case& c : kCases) {
    fake_->start = c.error ? base::Result<bool>(c.error) : base::Result<bool>(c.success);
    fake_->stop = {c.success, c.error};
    const base::Result<bool> started = client_->Start();
    // A failed result has no bool to read, so it counts as false, matching what Stop gives on
    // failure.
    check(c, started.ok() && *started, started.error());
    const StopOutcome stopped = client_->Stop();
    check(c, stopped.cleaned_up, stopped.error);
  }
}

TEST_F(AdapterTest, StatusCarriesEveryFieldOrTheError) {
  // The empty string in the middle shows that an empty message keeps its place and is not dropped
  // on the way.
  fake_->status = PluginStatus{"Vezevodu", "1.44.0-5257", "running", {"a", "", "b"}};
  base::Result<PluginStatus> got = client_->Status();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->name, "Vezevodu");
  EXPECT_EQ(got->version, "1.44.0-5257");
  EXPECT_EQ(got->status, "running");
  EXPECT_EQ(got->messages, (std::vector<std::string>{"a", "", "b"}));

  fake_->status = base::Error::New("status failed");
  got = client_->Status();
  EXPECT_EQ(got.error().Text(), "rpc error: code = Unknown desc = status failed");
}

TEST(AdapterClientTest, UnreachablePluginGivesFalseAndUnavailable) {
  // Creating the channel does not fail on the missing socket; the error appears with the first
  // call.
  auto channel = grpc::CreateChannel("unix:/nonexistent/vezevodu-test.sock",
                                     grpc::InsecureChannelCredentials());
  GRPCClient client(channel);
  // Calls carry no deadline; without wait-for-ready a missing socket fails them at once.
  base::Result<bool> got = client.Start();
  EXPECT_FALSE(got.ok());
  EXPECT_FALSE(client.Stop().cleaned_up);
  ASSERT_NE(got.error().As<RPCError>(), nullptr);
  // This status comes from the gRPC library and not from a handler, which shows that StatusToError
  // keeps codes other than UNKNOWN.
  EXPECT_EQ(got.error().As<RPCError>()->code(), grpc::StatusCode::UNAVAILABLE);
}

TEST(WireFormatTest, MessagesUseTheAgreedFieldNumbers) {
  ::proto::StatusResponse status;
  status.set_name("n");
  status.set_version("v");
  status.set_status("s");
  status.add_messages("m1");
  status.add_messages("m2");
  // The three one-letter fields take 3 bytes each and the two messages 4 each, 17 in all. The
  // letters after the escapes are not hex digits; one from a to f would be read as part of the
  // escape.
  EXPECT_EQ(status.SerializeAsString(),
            std::string("\x0a\x01n\x12\x01v\x1a\x01s\x22\x02m1\x22\x02m2", 17));
  ::proto::StartResponse start;
  EXPECT_EQ(start.SerializeAsString(), "");  // false is not written
  start.set_success(true);
  EXPECT_EQ(start.SerializeAsString(), std::string("\x08\x01", 2));
  // The full service name is part of the path of every call, so renaming it would cut off peers
  // built with the old name.
  EXPECT_EQ(::proto::plugin::service_full_name(), std::string("proto.plugin"));
}

// Nothing a plugin throws leaves the handler: the host gets an error status naming the
// call and the fault, and serving goes on.
TEST_F(AdapterTest, AnExceptionBecomesAnErrorStatus) {
  struct Case {
    std::function<void()> fault;
    std::string want_what;
  };
  // One case for each handler in Guarded: a std::exception, whose what() is kept, and an int,
  // which has no text to report.
  const Case kCases[] = {
      {[] { throw std::runtime_error("filesystem error: Too many levels of symbolic links"); },
       "filesystem error: Too many levels of symbolic links"},
      {[] { throw 7; }, "an exception of unknown type"},
  };
  for (const Case& c : kCases) {
    fake_->fault = c.fault;
    base::Result<bool> started = client_->Start();
    EXPECT_EQ(started.error().Text(),
              "rpc error: code = Unknown desc = Start failed unexpectedly: " + c.want_what);
    const StopOutcome stopped = client_->Stop();
    EXPECT_EQ(stopped.error.Text(),
              "rpc error: code = Unknown desc = Stop failed unexpectedly: " + c.want_what);
    EXPECT_FALSE(client_->Status().ok());
  }
  // Clearing the fault brings back the ordinary answers, and the same server and client must still
  // work after all the throws.
  fake_->fault = nullptr;
  EXPECT_TRUE(client_->Status().ok());
}

}  // namespace
}  // namespace vezevodu::shared
