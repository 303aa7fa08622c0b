#include <gtest/gtest.h>

#include "util/redact_url.hpp"

namespace util = talvora_offline_lib::util;

namespace {

TEST(RedactUrl, HidesUserInfoQueryAndFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.test/v1", "https://api.example.test/v1"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://user:sk-secret@api.example.test:8443/v1/chat",
       "https://[redacted]@api.example.test:8443/v1/chat"},
      {"https://api.example.test/v1?key=sk-secret&x=1", "https://api.example.test/v1?[redacted]"},
      {"https://api.example.test?key=sk", "https://api.example.test?[redacted]"},
      {"https://u:p@h/p?q=1#tok", "https://[redacted]@h/p?[redacted]#[redacted]"},
      // A password holding an unescaped '@' is hidden whole.
      {"https://u:p@ss@h/v1", "https://[redacted]@h/v1"},
      // The '@' of a path is not user-info.
      {"https://h/users/@me", "https://h/users/@me"},
      {"user:key@h:1/v1?k=v", "[redacted]@h:1/v1?[redacted]"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(util::redact_url(in), out) << in;
}

TEST(RedactUrl, FindsUrlsInsideText) {
  EXPECT_EQ(util::redact_urls_in(R"({"kind":"openai_compatible","base_url":"https://u:k@h/v1?key=s","model":"m"})"),
            R"({"kind":"openai_compatible","base_url":"https://[redacted]@h/v1?[redacted]","model":"m"})");
  EXPECT_EQ(util::redact_urls_in("failed: http://a:b@x/ and https://y/?t=1 (retry)"),
            "failed: http://[redacted]@x/ and https://y/?[redacted] (retry)");
  EXPECT_EQ(util::redact_urls_in("no url here :// at all"), "no url here :// at all");
}

}  // namespace
