#include "core/base/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vezevodu::base {
namespace {

TEST(UmaskFloorTest, GroupAndOthersNeverGetWrite) {
  struct Case {
    mode_t inherited;
    mode_t want;
  };
  const Case kCases[] = {
      {0000, 0022},                // a parent that hands over no mask at all
      {0002, 0022},                // group-writable files
      {0020, 0022}, {0022, 0022},  // the usual mask stays
      {0027, 0027},                // stricter masks stay as they are
      {0077, 0077}, {0007, 0027}, {0777, 0777},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(UmaskWithFloor(c.inherited), c.want) << std::oct << c.inherited;
  }
}

TEST(UmaskFloorTest, RaisingSetsTheProcessMask) {
  const mode_t saved = ::umask(0);
  for (const mode_t inherited : {mode_t{0000}, mode_t{0022}, mode_t{0077}}) {
    ::umask(inherited);
    const mode_t set = RaiseUmaskToFloor();
    EXPECT_EQ(set, UmaskWithFloor(inherited)) << std::oct << inherited;
    EXPECT_EQ(::umask(saved), set) << std::oct << inherited;
  }
  ::umask(saved);
}

}  // namespace
}  // namespace vezevodu::base
