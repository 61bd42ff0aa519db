/*
 * Exercises GetMetadata without a network: once with no client, and once with a real client whose
 * transport is a canned function returning a small JSON document.
 */
#include "agent/common/clients/clients.h"

#include <gtest/gtest.h>

#include "sdk/common/tests/testutil.h"

namespace vezevodu::clients {
namespace {

TEST(GetMetadataTest, NullClientFails) {
  auto got = GetMetadata(nullptr);
  EXPECT_EQ(got.error().Text(), "instance metadata c is null");
}

TEST(GetMetadataTest, ReturnsTheClientsDocument) {
  base::FakeClock clock;
  auto transport = std::make_shared<common::FuncDispatcher>([](const common::HTTPRequest&) {
    return base::Result<common::ResponsePtr>(
        common::testing::MakeResponse(200, R"({"canonicalRegionName":"kaldor-fenwick-1"})"));
  });
  auto client = instancemetadata::NewClient(clock, transport);
  auto got = GetMetadata(client.get());
  // Stops the test here on failure, because the next line reads through the result and needs a
  // value.
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->CanonicalRegionName, "kaldor-fenwick-1");
}

}  // namespace
}  // namespace vezevodu::clients
