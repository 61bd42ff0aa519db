/*
 * Checks that the accessors, the list AllLifecycleDetailsErrors() and the lookup ErrorCodeOf()
 * agree on one code and one text for each lifecycle details error. The first test walks a table of
 * expected values in step with that list. The second checks that a copied error keeps its
 * identity, that a new error with equal text does not share it, and that a code can still be read
 * through a wrapper.
 */
#include "plugins/bastions/internal/customerror/lifecycle_details_error.h"

#include <gtest/gtest.h>

namespace vezevodu::customerror {
namespace {

TEST(LifecycleDetailsErrorTest, EveryCodeHasItsMessageAndText) {
  struct Case {
    const base::Error& err;
    std::string_view code;
    std::string_view text;
  };
  // The rows follow the order of AllLifecycleDetailsErrors(), since the loop below compares both
  // by index; a new error needs its row at the same position.
  const Case kCases[] = {
      {ErrPortNil(), "8000", "port value is nil, error code = 8000"},
      {ErrInvalidPort(), "8001", "invalid port value requested, error code = 8001"},
      {ErrSSHDConfigRefused(), "8002", "SSHD configuration failed validation, error code = 8002"},
      {ErrResolveAuthorizedKeysFile(), "9000",
       "failed to resolve authorized key file, error code = 9000"},
      {ErrUserNotPresent(), "9001", "username not present in the system, error code = 9001"},
      {ErrUserNameNil(), "9002", "username is nil, error code = 9002"},
      {ErrUserDenied(), "9003", "username present in DenyUsers, error code = 9003"},
      {ErrUserLoginDisabled(), "9004", "user's login is disabled, error code = 9004"},
      {ErrHomeDirAbsent(), "9005",
       "user's home directory is absent in passwd file, error code = 9005"},
      {ErrCreateKeyFile(), "10000",
       "failed to create the file while adding SSH Key, error code = 10000"},
      {ErrSafeUpdateOnAdd(), "10002",
       "failed to perform a safe update backup on SSH Key addition, error code = 10002"},
      {ErrReadKey(), "10004", "failed to read SSH Key, error code = 10004"},
      {ErrSafeUpdateOnRemove(), "10005",
       "failed to perform a safe update backup on SSH key removal, error code = 10005"},
      {ErrSessionIdNil(), "11000",
       "unable to create SSHKeyBlock, SessionId is nil, error code = 11000"},
      {ErrKeyDetailsNil(), "11001",
       "unable to create SSHKeyBlock, KeyDetails is nil, error code = 11001"},
  };
  // A mismatch ends the test here: with a shorter list, the loop would index past its end.
  ASSERT_EQ(AllLifecycleDetailsErrors().size(), std::size(kCases));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    EXPECT_EQ(c.err.Text(), c.text) << c.code;
    EXPECT_EQ(ErrorCodeOf(c.err), c.code);
    const LifecycleDetailsError* d = c.err.As<LifecycleDetailsError>();
    ASSERT_NE(d, nullptr) << c.code;
    EXPECT_EQ(d->ErrorCode(), c.code);
    // The full text starts with the wrapped error's own text: for 8000, "port value is nil" comes
    // before ", error code = 8000".
    EXPECT_EQ(c.text.substr(0, d->Err().Text().size()), d->Err().Text()) << c.code;
    EXPECT_EQ(AllLifecycleDetailsErrors()[i], c.err) << c.code;
  }
}

TEST(LifecycleDetailsErrorTest, SharedValuesAreComparedByIdentity) {
  EXPECT_EQ(ErrUserNameNil(), ErrUserNameNil());
  const base::Error copy = ErrUserNameNil();
  EXPECT_TRUE(copy.Is(ErrUserNameNil()));
  EXPECT_FALSE(copy.Is(ErrUserDenied()));
  // Same text and code built anew is another error.
  const base::Error other(
      std::make_shared<LifecycleDetailsError>(base::Error::New("username is nil"), "9002"));
  EXPECT_EQ(other.Text(), ErrUserNameNil().Text());
  EXPECT_FALSE(other.Is(ErrUserNameNil()));
  // The code survives wrapping; a plain error carries none.
  EXPECT_EQ(ErrorCodeOf(base::Wrapf(ErrReadKey(), "adding: {}", ErrReadKey())), "10004");
  // An empty string stands for "no code", for a plain error and for an empty one alike.
  EXPECT_EQ(ErrorCodeOf(base::Error::New("x")), "");
  EXPECT_EQ(ErrorCodeOf(base::Error()), "");
}

}  // namespace
}  // namespace vezevodu::customerror
