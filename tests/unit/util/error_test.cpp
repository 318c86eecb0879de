/*
 * Tests errors that wrap other errors while keeping them findable by identity or payload type, and
 * results that hold either a value or an error. An Error is true when something failed, whereas a
 * Result is true when it holds a value.
 */
#include "util/error.h"

#include <gtest/gtest.h>

namespace tunlab::util {
namespace {

struct Refusal {
  int code;
};

TEST(Error, DefaultMeansNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "");
  EXPECT_FALSE(e.Is(Error::Sentinel("x")));
}

TEST(Error, WrappingKeepsTextAndCauses) {
  const Error pause = Error::Sentinel("");
  const Error cause = Error::WithPayload("api error: 7 nope", Refusal{7});
  const Error wrapped = Errorf("{}failed: {}", pause, cause);
  EXPECT_EQ(wrapped.Text(), "failed: api error: 7 nope");
  EXPECT_TRUE(wrapped.Is(pause));
  ASSERT_NE(wrapped.As<Refusal>(), nullptr);
  EXPECT_EQ(wrapped.As<Refusal>()->code, 7);
  // Lookup goes by the payload's own type, so the int inside Refusal does not match.
  EXPECT_EQ(wrapped.As<int>(), nullptr);

  // Causes are found through two levels of wrapping.
  const Error twice = Errorf("outer: {}", wrapped);
  EXPECT_TRUE(twice.Is(pause));
  EXPECT_FALSE(twice.Is(Error::Sentinel("")));  // identity, not text
  EXPECT_EQ(twice.Text(), "outer: failed: api error: 7 nope");
}

TEST(Error, ResultHoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(ok.Err());
  Result<int> bad = Error::New("boom");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.Err().Text(), "boom");
}

}  // namespace
}  // namespace tunlab::util
