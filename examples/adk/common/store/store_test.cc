/*
 * Walks one in-memory store through an unknown ID, an overwrite and an empty value, then checks
 * that a second store shares nothing with it.
 */
#include "examples/adk/common/store/store.h"

#include <gtest/gtest.h>

namespace ravo::examples::store {
namespace {

TEST(InMemoryStore, KeepsTheLatestBytesPerIDAndReportsUnknownIDs) {
  auto s = NewInMemoryStore();
  const Context ctx;

  auto missing = s->Get(ctx, "1");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // Bytes are kept as they are, zero bytes included.
  const std::string first("a\0b", 3);
  ASSERT_FALSE(s->Set(ctx, "1", first));
  ASSERT_FALSE(s->Set(ctx, "2", ""));
  ASSERT_FALSE(s->Set(ctx, "1", "second"));

  auto one = s->Get(ctx, "1");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->value_or("<absent>"), "second");
  auto two = s->Get(ctx, "2");
  ASSERT_TRUE(two.ok());
  ASSERT_TRUE(two->has_value());
  // The first star opens the Result, the second the optional. The check above must pass first, or
  // there would be no string to read.
  EXPECT_EQ(**two, "");

  // Each store is its own.
  auto other = NewInMemoryStore()->Get(ctx, "1");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());
}

}  // namespace
}  // namespace ravo::examples::store
