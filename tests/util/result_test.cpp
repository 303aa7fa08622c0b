#include "util/result.hpp"

#include <gtest/gtest.h>

namespace tol = talvora_offline_lib;

namespace {
tol::Result<int> parse(int v) {
  if (v < 0) return tol::err("negative");
  return v;
}
tol::Result<int> twice(int v) { return TRY(parse(v)) * 2; }
tol::Result<int> with_context(int v) { return TRY_CTX(parse(v), "read value"); }
tol::Status check(int v) {
  TRY(parse(v));
  return {};
}
}  // namespace

TEST(Result, TryPropagatesValueAndError) {
  EXPECT_EQ(twice(4).value(), 8);
  EXPECT_EQ(twice(-1).error(), "negative");
  EXPECT_EQ(with_context(-1).error(), "read value: negative");
  EXPECT_TRUE(check(1).has_value());
  EXPECT_EQ(check(-1).error(), "negative");
}
