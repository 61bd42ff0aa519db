/*
 * Tests that the cookie in the environment is compared exactly, with differing case, a trailing
 * space, an empty value and an unset variable all refused, and that Serve ends the process on a
 * mismatch.
 */
#include "agent/common/pluginserve/cookie.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/common/pluginserve/serve.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::pluginserve {
namespace {

const HandshakeConfig kConfig{1, "VZ_TEST_COOKIE", "0F2A0A3C-1B2C-4D5E-8F90-A1B2C3D4E5F6"};

TEST(CookieTest, MatchesOnlyTheExactValue) {
  struct Case {
    const char* value;  // nullptr: unset
    bool want;
  };
  const Case kCases[] = {
      {nullptr, false},
      {"", false},
      {"0F2A0A3C-1B2C-4D5E-8F90-A1B2C3D4E5F6", true},
      {"0f2a0a3c-1b2c-4d5e-8f90-a1b2c3d4e5f6", false},
      {"0F2A0A3C-1B2C-4D5E-8F90-A1B2C3D4E5F6 ", false},
  };
  // The guard lives for one iteration, so each case sets up its own environment.
  for (const Case& c : kCases) {
    const testutil::ScopedEnv cookie(kConfig.cookie_key,
                                     c.value ? std::optional<std::string>(c.value) : std::nullopt);
    EXPECT_EQ(CookieMatches(kConfig), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(CookieDeathTest, WrongCookieWritesNoticeAndExitsOne) {
  const testutil::ScopedEnv cookie(kConfig.cookie_key, "wrong");
  // Serve runs in a child process, so its exit does not end the test run. The expected text is a
  // regular expression searched for in the child's standard error.
  EXPECT_EXIT(Serve(ServeConfig{kConfig, {}}), ::testing::ExitedWithCode(1),
              "This binary is a plugin. These are not meant to be executed directly.\n"
              "Please execute the program that consumes these plugins, which will\n"
              "load any plugins automatically\n");
}

}  // namespace
}  // namespace vezevodu::pluginserve
