/*
 * Pins down how errors compare, wrap and carry typed details, how exceptions turn into errors, and
 * how a result guards its value. Most checks rest on identity: a copy or a wrapper still matches
 * the original, while a second error with equal text does not.
 */
#include "core/base/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

#include "core/base/result.h"

namespace vezevodu::base {
namespace {

// A detail type of the test's own, to show that a field beyond the text can be read back through a
// wrapper.
class CodedDetail : public ErrorDetail {
 public:
  CodedDetail(std::string text, int code) : ErrorDetail(std::move(text)), code(code) {}
  int code;
};

TEST(ErrorTest, NoErrorIsSuccessAndPrintsNil) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Text(), "<nil>");
}

TEST(ErrorTest, IdentityNotTextDecidesIs) {
  const Error a = Error::New("file is not found");
  const Error b = Error::New("file is not found");
  const Error copy = a;
  EXPECT_TRUE(copy.Is(a));
  EXPECT_EQ(copy, a);
  EXPECT_FALSE(b.Is(a));
  EXPECT_NE(a, b);
}

// The inner error is passed twice: first as the cause to keep, then as the argument that fills the
// placeholder in the text.
TEST(ErrorTest, WrapKeepsTextAndInnerIdentity) {
  const Error inner = Error::New("invalid length");
  const Error outer = Wrapf(inner, "could not read symbol table: {}", inner);
  EXPECT_EQ(outer.Text(), "could not read symbol table: invalid length");
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_EQ(outer.Unwrap(), inner);
  // Matching goes from the outside in, so the inner error does not match its wrapper.
  EXPECT_FALSE(inner.Is(outer));
}

TEST(ErrorTest, TypedDetailFoundThroughWrapping) {
  const Error coded(std::make_shared<CodedDetail>("bad port", 8001));
  const Error outer = Wrapf(coded, "sync: {}", coded);
  // Asserted, not just expected, since the next line dereferences the pointer.
  ASSERT_NE(outer.As<CodedDetail>(), nullptr);
  EXPECT_EQ(outer.As<CodedDetail>()->code, 8001);
  EXPECT_EQ(Error::New("plain").As<CodedDetail>(), nullptr);
}

TEST(ErrorTest, PosixErrorText) {
  EXPECT_EQ(PosixError("open /x", ENOENT).Text(), "open /x: No such file or directory");
}

TEST(ErrorTest, PosixErrorKeepsItsErrnoThroughWrapping) {
  const Error err = PosixError("open /x", ENOENT);
  EXPECT_EQ(PosixErrno(err), ENOENT);
  EXPECT_EQ(PosixErrno(Wrapf(err, "reading the list: {}", err)), ENOENT);
  // The number comes from the error's detail and is not parsed from the text: the same words
  // without a detail give 0.
  EXPECT_EQ(PosixErrno(Error::New("open /x: No such file or directory")), 0);
  EXPECT_EQ(PosixErrno(Error()), 0);
}

TEST(ErrorTest, CurrentExceptionAsAnErrorValue) {
  const Error thrown = Error::New("thrown as a value");
  struct Case {
    std::string name;
    std::function<void()> raise;
    std::string want;
  };
  // The prefix "sync: " is added to foreign exceptions, but an Error that was thrown comes back
  // with its text unchanged.
  const Case kCases[] = {
      {"an Error keeps its identity", [&] { throw thrown; }, "thrown as a value"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, "sync: std::bad_alloc"},
      {"runtime_error", [] { throw std::runtime_error("boom"); }, "sync: boom"},
      {"not an exception", [] { throw 42; }, "sync: unknown exception"},
  };
  for (const Case& c : kCases) {
    Error got;
    try {
      c.raise();
    } catch (...) {
      // Called inside the handler, while the exception is still the current one.
      got = CurrentException("sync");
    }
    EXPECT_EQ(got.Text(), c.want) << c.name;
  }
  try {
    throw thrown;
  } catch (...) {
    // Equal text would also come from a fresh error, so the identity is compared separately here.
    EXPECT_EQ(CurrentException("sync"), thrown);
  }
}

TEST(ResultTest, ValueOrError) {
  Result<int> good(5);
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Result<int> bad(Error::New("boom"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "boom");
  EXPECT_TRUE(good.error().ok());
}

// A failed result has no value: reading one is a fault of the caller, caught in every build.
TEST(ResultDeathTest, ReadingTheValueOfAFailedResultAborts) {
  // Each death check runs its statement in a child process and matches the message on standard
  // error, so this process and `bad` survive for the next check.
  Result<std::string> bad(Error::New("cut short"));
  EXPECT_DEATH((void)*bad, "value read of a failed result");
  EXPECT_DEATH((void)bad->size(), "value read of a failed result");
  EXPECT_DEATH((void)bad.value(), "value read of a failed result");
  EXPECT_DEATH((void)Result<int>{Error()}, "made from no error");
}

}  // namespace
}  // namespace vezevodu::base
