#include "util/result.hpp"

#include <gtest/gtest.h>
#include <string_view>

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

// A typed error passes through TRY unchanged.
enum class Fault { closed, timed_out };
std::string_view to_string(Fault f) { return f == Fault::closed ? "closed" : "timed out"; }
std::expected<int, Fault> receive(int v) {
  if (v < 0) return std::unexpected(Fault::timed_out);
  return v;
}
std::expected<int, Fault> receive_twice(int v) { return TRY(receive(v)) * 2; }
// An error with a to_string beside its type takes a context as a text does.
tol::Result<int> receive_with_context(int v) { return TRY_CTX(receive(v), "receive {}", v); }
tol::Status nothing(bool ok) { return ok ? tol::Status{} : tol::err("gone"); }
// The context is formatted only on failure; a single argument is the text itself, braces and all.
tol::Result<int> formatted(int v, int* built) {
  auto count = [&] {
    ++*built;
    return v;
  };
  TRY_CTX(nothing(v != 0), "job {} ({})", count(), "begin");
  return TRY_CTX(parse(v), "value {}", count());
}
tol::Status literal_braces() {
  TRY_CTX(nothing(false), "set {x}");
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

TEST(Result, TryTakesAnyErrorTypeAndTryCtxFormatsItsContextOnlyOnFailure) {
  EXPECT_EQ(receive_twice(3).value(), 6);
  EXPECT_EQ(receive_twice(-1).error(), Fault::timed_out);
  EXPECT_EQ(receive_with_context(-1).error(), "receive -1: timed out");

  int built = 0;
  EXPECT_EQ(formatted(5, &built).value(), 5);
  EXPECT_EQ(built, 0);
  EXPECT_EQ(formatted(0, &built).error(), "job 0 (begin): gone");
  EXPECT_EQ(formatted(-2, &built).error(), "value -2: negative");
  EXPECT_EQ(literal_braces().error(), "set {x}: gone");

  // Results compare as std::expected: values with values, errors with errors.
  EXPECT_EQ(parse(2), parse(2));
  EXPECT_NE(parse(2), parse(-2));
  EXPECT_EQ(parse(-2), parse(-3));  // both "negative"
}
