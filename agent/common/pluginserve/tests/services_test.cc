/*
 * Tests the stdio hub and the copy loop that feeds it, the hold for connection infos, the gRPC
 * health service, the reserved socket path and the choice of temporary directory. Blocking
 * behaviour is provoked with real threads, futures and pipes. Expiry runs on a fake clock and so
 * needs no real waiting, and the health cases call a real gRPC server over an in-process channel.
 */
#include "agent/common/pluginserve/services.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "agent/common/logger/logger.h"
#include "agent/common/pluginserve/serve.h"
#include "agent/common/pluginserve/stdio.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::pluginserve {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using namespace std::chrono_literals;

TEST(StdioHubTest, PutWaitsUntilTakenAndChannelsTakeTurns) {
  StdioHub hub;
  auto out1 = std::async(std::launch::async, [&] { return hub.Put(StdioChannel::kStdout, "o1"); });
  auto err1 = std::async(std::launch::async, [&] { return hub.Put(StdioChannel::kStderr, "e1"); });
  // Nobody took anything yet, so both writers still wait.
  EXPECT_EQ(out1.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(err1.wait_for(0ms), std::future_status::timeout);

  std::vector<std::pair<StdioChannel, std::string>> got;
  for (int i = 0; i < 2; ++i) {
    auto p = hub.Take(5s);
    ASSERT_TRUE(p);
    got.emplace_back(p->channel, p->data);
  }
  EXPECT_TRUE(out1.get());
  EXPECT_TRUE(err1.get());
  // Either writer may reach the hub first, so the pairs are sorted before comparing; the expected
  // list relies on kStdout ordering before kStderr.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<StdioChannel, std::string>>{
                     {StdioChannel::kStdout, "o1"}, {StdioChannel::kStderr, "e1"}}));
  EXPECT_FALSE(hub.Take(10ms));  // empty: times out
}

TEST(StdioHubTest, CloseReleasesAWaitingWriter) {
  StdioHub hub;
  auto put = std::async(std::launch::async, [&] { return hub.Put(StdioChannel::kStdout, "x"); });
  EXPECT_EQ(put.wait_for(20ms), std::future_status::timeout);
  hub.Close();
  EXPECT_FALSE(put.get());
  // Once closed, the hub turns a new piece down without needing a reader, and the pending "x" is
  // not handed out either.
  EXPECT_FALSE(hub.Put(StdioChannel::kStderr, "y"));
  EXPECT_FALSE(hub.Take(1s));
}

TEST(CopyStdioTest, ForwardsInOrderInPiecesOfAtMost1024BytesThenLogsEOF) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data;
  for (int i = 0; i < 3000; ++i) data += static_cast<char>('a' + i % 26);
  // All 3000 bytes go in before any reader exists, which works because they fit in the pipe's
  // buffer. Closing the write end then gives the copy loop its EOF.
  ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fds[1]);

  StdioHub hub;
  auto mem = std::make_shared<logger::MemoryWriter>();
  FrameworkLogger log(mem);
  std::thread copy(CopyStdio, base::UniqueFd(fds[0]), StdioChannel::kStderr, std::ref(hub),
                   std::ref(log));
  std::string got;
  while (got.size() < data.size()) {
    auto p = hub.Take(5s);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->channel, StdioChannel::kStderr);
    EXPECT_LE(p->data.size(), kStdioPieceSize);
    got += p->data;
  }
  // The EOF line is logged by the copy thread, so the log is read only after the join.
  copy.join();
  EXPECT_EQ(got, data);
  ASSERT_EQ(mem->lines().size(), 1u);
  EXPECT_NE(mem->lines()[0].find(R"("@level":"debug","@message":"stdio EOF, exiting copy loop")"),
            std::string::npos)
      << mem->lines()[0];
}

TEST(CopyStdioTest, KeepsDrainingAfterTheHubClosed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  StdioHub hub;
  hub.Close();
  auto mem = std::make_shared<logger::MemoryWriter>();
  FrameworkLogger log(mem);
  std::thread copy(CopyStdio, base::UniqueFd(fds[0]), StdioChannel::kStdout, std::ref(hub),
                   std::ref(log));
  // Far more than a pipe holds: a writer would block forever if nobody drained it.
  const std::string chunk(64 * 1024, 'z');
  // Eight chunks of 64 KiB make 512 KiB; the writes can finish only if the copy loop goes on
  // reading although the hub refuses the data.
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(::write(fds[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  }
  ::close(fds[1]);
  copy.join();
}

TEST(ConnInfoHoldTest, HoldsEachConnInfoForFiveSeconds) {
  base::FakeClock clock;
  ConnInfoHold hold(clock);
  ::plugin::ConnInfo a;
  a.set_service_id(7);
  a.set_network("unix");
  a.set_address("/tmp/a");
  hold.Add(a);
  // b goes in at 3 s, so at the 5 s check below it is only 2 s old; an age of exactly 5 s already
  // counts as expired.
  clock.Advance(3s);
  ::plugin::ConnInfo b = a;
  b.set_address("/tmp/b");
  hold.Add(b);
  EXPECT_EQ(hold.size(), 2u);
  EXPECT_FALSE(hold.Take(8));

  clock.Advance(2s);  // a is now 5 s old and gone; b stays
  EXPECT_EQ(hold.size(), 1u);
  // Both infos share service id 7, so only the address shows which one came back. Taking it also
  // removes it, which leaves the hold empty.
  auto got = hold.Take(7);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->address(), "/tmp/b");
  EXPECT_EQ(hold.size(), 0u);
}

TEST(ConnInfoHoldTest, AFloodKeepsOnlyTheNewest) {
  base::FakeClock clock;
  ConnInfoHold hold(clock);
  // The clock stands still, so only the count can push entries out: ids 0 to 9 go, and ids 10 to
  // kConnInfoHoldLimit + 9 remain.
  for (uint32_t i = 0; i < kConnInfoHoldLimit + 10; ++i) {
    ::plugin::ConnInfo c;
    c.set_service_id(i);
    hold.Add(c);
  }
  EXPECT_EQ(hold.size(), kConnInfoHoldLimit);
  EXPECT_FALSE(hold.Take(0));
  EXPECT_TRUE(hold.Take(kConnInfoHoldLimit + 9));
}

// Runs the service behind a server with no listening port. Members are destroyed in reverse order,
// so health_ outlives server_, which keeps a pointer to it.
class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.RegisterService(&health_);
    server_ = builder.BuildAndStart();
    stub_ = grpc::health::v1::Health::NewStub(server_->InProcessChannel({}));
  }
  // A deadline of now cancels calls that are still open instead of waiting for them.
  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now()); }

  HealthService health_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<grpc::health::v1::Health::Stub> stub_;
};

TEST_F(HealthTest, CheckKnowsTheServerAndThePluginOnly) {
  struct Case {
    std::string service;
    grpc::StatusCode want_code;
    std::string want_message;
  };
  const Case kCases[] = {
      {"", grpc::StatusCode::OK, ""},
      {"plugin", grpc::StatusCode::OK, ""},
      {"proto.plugin", grpc::StatusCode::NOT_FOUND, "unknown service"},
      {"Plugin", grpc::StatusCode::NOT_FOUND, "unknown service"},
  };
  for (const Case& c : kCases) {
    grpc::ClientContext ctx;
    HealthCheckRequest req;
    req.set_service(c.service);
    HealthCheckResponse resp;
    grpc::Status st = stub_->Check(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), c.want_code) << c.service;
    EXPECT_EQ(st.error_message(), c.want_message) << c.service;
    if (st.ok()) {
      EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING) << c.service;
    }
  }
}

TEST_F(HealthTest, WatchSendsTheStatusAndItsChanges) {
  grpc::ClientContext ctx;
  HealthCheckRequest req;
  req.set_service("plugin");
  auto reader = stub_->Watch(&ctx, req);
  HealthCheckResponse resp;
  // Reading the first status before Shutdown fixes the order; otherwise the stream could start
  // with NOT_SERVING.
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING);
  health_.Shutdown();
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::NOT_SERVING);
  ctx.TryCancel();

  grpc::ClientContext ctx2;
  req.set_service("other");
  // Here an unknown name arrives as a status message on the stream, whereas Check fails the call
  // with NOT_FOUND.
  auto unknown = stub_->Watch(&ctx2, req);
  ASSERT_TRUE(unknown->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::SERVICE_UNKNOWN);
  ctx2.TryCancel();
}

TEST(ReserveSocketPathTest, NamesAFreshPluginFileAndLeavesNothingBehind) {
  const testutil::TempDir tmp;
  const std::string& dir = tmp.path();
  auto path = ReserveSocketPath(dir);
  ASSERT_TRUE(path.ok()) << path.error().Text();
  const std::string prefix = dir + "/plugin";
  ASSERT_EQ(path->rfind(prefix, 0), 0u) << *path;
  const std::string number = path->substr(prefix.size());
  ASSERT_FALSE(number.empty());
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << *path;
  EXPECT_LE(std::stoull(number), 0xFFFFFFFFull);
  EXPECT_NE(::access(path->c_str(), F_OK), 0);  // reserved, not left behind

  auto missing = ReserveSocketPath("/nonexistent-vz-dir");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text().rfind("open /nonexistent-vz-dir/plugin", 0), 0u);
  EXPECT_TRUE(missing.error().Text().ends_with(": No such file or directory"))
      << missing.error().Text();
}

TEST(TempDirTest, FollowsTMPDIRElseTmp) {
  {
    const testutil::ScopedEnv tmpdir("TMPDIR", "/var/lib/tovrik-cloud-agent/tmp");
    EXPECT_EQ(TempDir(), "/var/lib/tovrik-cloud-agent/tmp");
  }
  {
    // An empty TMPDIR is treated like a missing one rather than returned as an empty path.
    const testutil::ScopedEnv tmpdir("TMPDIR", "");
    EXPECT_EQ(TempDir(), "/tmp");
  }
  const testutil::ScopedEnv tmpdir("TMPDIR", std::nullopt);
  EXPECT_EQ(TempDir(), "/tmp");
}

}  // namespace
}  // namespace vezevodu::pluginserve
