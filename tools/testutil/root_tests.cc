// Linked into a test executable by vz_test(... ROOT_TESTS <patterns>): the tests that the
// patterns name need root (they hand files to other users, mount file systems, or drive code
// that trusts only root-owned paths), so they are skipped, with that reason, when the process
// does not run as root. ctest gives the same tests the label "root".
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "core/base/wildcard.h"

#ifndef VZ_ROOT_TESTS
#error "VZ_ROOT_TESTS must name the tests that need root (GoogleTest filter patterns)"
#endif

namespace vezevodu::testutil {
namespace {

// True when one of the ':'-separated patterns of VZ_ROOT_TESTS matches `name`.
bool NeedsRoot(std::string_view name) {
  std::string_view patterns = VZ_ROOT_TESTS;
  for (;;) {
    const size_t colon = patterns.find(':');
    if (base::MatchWildcard(patterns.substr(0, colon), name)) return true;
    if (colon == std::string_view::npos) return false;
    patterns.remove_prefix(colon + 1);
  }
}

// Skips before the test's SetUp and body run: a skip recorded when the test starts keeps
// GoogleTest from running either.
class SkipUnlessRoot : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& test) override {
    if (::geteuid() == 0) return;
    if (NeedsRoot(std::string(test.test_suite_name()) + "." + test.name())) {
      GTEST_SKIP() << "needs root";
    }
  }
};

const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkipUnlessRoot);
  return true;
}();

}  // namespace
}  // namespace vezevodu::testutil
