#include "plugins/bastions/internal/plugin/bastions_plugin.h"

#include <gtest/gtest.h>

#include "plugins/bastions/internal/logger/plugin_logger.h"

namespace vezevodu::plugin {
namespace {

TEST(BastionsPluginTest, StatusFollowsStartedAndLogsEveryCall) {
  pluginlogger::ScopedCapture cap;
  auto cron = std::make_shared<scheduler::Scheduler>(scheduler::Scheduler::Options{});
  BastionsPlugin p(cron);

  base::Result<shared::PluginStatus> st = p.Status();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->name, "Vezevodu");
  EXPECT_EQ(st->version, "1.44.0-5257");
  EXPECT_EQ(st->status, "stopped");
  EXPECT_TRUE(st->messages.empty());

  ASSERT_TRUE(*p.Start());
  EXPECT_EQ(p.Status()->status, "running");
  ASSERT_TRUE(p.Stop().ok());
  EXPECT_EQ(p.Status()->status, "stopped");
  EXPECT_EQ(cap.With("Status...").size(), 3u);
  EXPECT_EQ(cap.With("Status...")[0].level, logger::Level::kInfo);
}

TEST(BastionsPluginTest, StopClearsTheSchedulerOnlyWhenStarted) {
  pluginlogger::ScopedCapture cap;
  auto cron = std::make_shared<scheduler::Scheduler>(scheduler::Scheduler::Options{});
  BastionsPlugin p(cron);
  cron->Register(scheduler::Every(std::chrono::hours(1)), [] {});
  ASSERT_TRUE(p.Stop().ok());  // never started: the scheduler is left alone
  EXPECT_EQ(cron->Entries().size(), 1u);

  ASSERT_TRUE(*p.Start());
  cron->Start();
  ASSERT_TRUE(p.Stop().ok());
  EXPECT_FALSE(cron->running());
  EXPECT_TRUE(cron->Entries().empty());
  EXPECT_FALSE(p.started());
}

}  // namespace
}  // namespace vezevodu::plugin
