/*
 * Holds the stream decoder to one rule: the payloads it gives out depend on the bytes received,
 * not on how reads cut them. Most decoder cases go through one helper that feeds the pieces in
 * order and collects what the callback gets. The stop and size cases call feed directly, because
 * they need its verdict or its error. The remaining tests compare the URL, host, escaping and
 * status-error helpers with literal results.
 */
#include "llm/providers/http_sse.hpp"

#include <gtest/gtest.h>

#include "util/unicode.hpp"

#include <string>
#include <vector>

namespace talvora_offline_lib::llm::providers {
namespace {

// Feeds `pieces` one after another and returns every payload.
std::vector<std::string> payloads_of(const std::vector<std::string>& pieces) {
  // One decoder takes all the pieces, since a line or character left unfinished by one feed is
  // completed by the next.
  SseDecoder decoder;
  std::vector<std::string> out;
  for (const auto& piece : pieces) {
    auto verdict = decoder.feed(piece, [&](std::string_view p) {
      out.emplace_back(p);
      return SseDecoder::Verdict::Continue;
    });
    EXPECT_TRUE(verdict.has_value());
  }
  return out;
}

TEST(SseDecoder, LineEndsAndEventShapes) {
  const std::vector<std::string> two = {"{\"a\":1}", "[DONE]"};
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> expected;
  };
  // A payload comes out only once a blank line closes its event: in the last case "late" has its
  // line end but no blank line after it, so it is not expected.
  const std::vector<Case> cases = {
      {"LF", "data: {\"a\":1}\n\ndata: [DONE]\n\n", two},
      {"CRLF", "data: {\"a\":1}\r\n\r\ndata: [DONE]\r\n\r\n", two},
      {"CR", "data: {\"a\":1}\r\rdata: [DONE]\r\r", two},
      {"mixed", "data: {\"a\":1}\r\n\ndata: [DONE]\n\r\n", two},
      {"no space after colon, blanks trimmed", "data:{\"a\":1}  \n\ndata:\t[DONE]\n\n", two},
      {"other fields ignored", "event: x\nid: 7\n: comment\ndata: {\"a\":1}\nretry: 5\n\ndata: [DONE]\n\n", two},
      {"two data lines are two payloads", "data: {\"a\":1}\ndata: [DONE]\n\n", two},
      {"empty payloads skipped", "data:\n\ndata:   \n\ndata: {\"a\":1}\n\n\n\ndata: [DONE]\n\n", two},
      {"unclosed last event lost", "data: {\"a\":1}\n\ndata: [DONE]\n\ndata: late\n", two},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(payloads_of({c.body}), c.expected);
    // The same bytes cut at every position give the same payloads.
    for (std::size_t cut = 1; cut < c.body.size(); ++cut) {
      ASSERT_EQ(payloads_of({c.body.substr(0, cut), c.body.substr(cut)}), c.expected) << "cut at " << cut;
    }
  }
}

TEST(SseDecoder, CharacterCutBetweenReadsArrivesWhole) {
  const std::string body = "data: H\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n\n";  // é (2), € (3), 😀 (4 bytes)
  for (std::size_t cut = 1; cut < body.size(); ++cut) {
    // Two cuts let the four-byte character arrive in three parts, such as F0, then 9F, then 98 80,
    // so unfinished bytes must survive more than one feed.
    for (std::size_t cut2 = cut + 1; cut2 < body.size(); ++cut2) {
      ASSERT_EQ(payloads_of({body.substr(0, cut), body.substr(cut, cut2 - cut), body.substr(cut2)}),
                std::vector<std::string>{"H\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"})
          << "cuts at " << cut << ", " << cut2;
    }
  }
  // Bytes that can never form a character become U+FFFD at once.
  EXPECT_EQ(payloads_of({"data: a\xFF", "b\n\n"}), std::vector<std::string>{"a\xEF\xBF\xBD" "b"});
}

TEST(SseDecoder, StopEndsFeedingAndOversizedEventFails) {
  SseDecoder decoder;
  std::vector<std::string> seen;
  // All three events arrive in a single feed, so Stop must also hold back the payload already
  // waiting behind "2".
  auto verdict = decoder.feed("data: 1\n\ndata: 2\n\ndata: 3\n\n", [&](std::string_view p) {
    seen.emplace_back(p);
    return p == "2" ? SseDecoder::Verdict::Stop : SseDecoder::Verdict::Continue;
  });
  ASSERT_TRUE(verdict.has_value());
  EXPECT_EQ(*verdict, SseDecoder::Verdict::Stop);
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));

  SseDecoder endless;
  const std::string piece(1 << 20, 'x');
  // In the loop below, `&& last` tests for an error, not for the verdict, so the first failure
  // ends the loop and is kept for the checks. The decoder must give up within ten pieces of 1 MiB
  // that hold no line end.
  LlmResult<SseDecoder::Verdict> last = SseDecoder::Verdict::Continue;
  for (int i = 0; i < 10 && last; ++i) last = endless.feed(piece, [](std::string_view) { return SseDecoder::Verdict::Continue; });
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().kind(), LlmError::Kind::InvalidResponse);
}

TEST(RemoteHttpHelpers, EndpointLoopbackAndEncoding) {
  EXPECT_EQ(endpoint("http://h/v1/", "/chat/completions"), "http://h/v1/chat/completions");
  EXPECT_EQ(endpoint("http://h/v1//", "/models"), "http://h/v1/models");
  EXPECT_EQ(endpoint("http://h/v1", "/models"), "http://h/v1/models");

  for (const char* host : {"localhost", "LOCALHOST", "localhost.", "127.0.0.1", "127.1.2.3", "::1", "[::1]"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"0.0.0.0", "10.0.0.1", "128.0.0.1", "127.0.0.256", "127.0.0", "127.0.0.1.example",
                           "localhost.example", "::2", "", "1270.0.0.1"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }

  EXPECT_EQ(percent_encode_segment("gemini-2.5-flash"), "gemini-2.5-flash");
  EXPECT_EQ(percent_encode_segment("a/b?c#d e:%"), "a%2Fb%3Fc%23d%20e%3A%25");
}

TEST(RemoteHttpHelpers, StatusErrorsAreCappedAndNeverCarryTheKey) {
  const std::string key = "sk-secret-123456";
  const LlmError auth = map_http_status_error(401, "{\"error\":\"bad key\"}", key);
  // 401 and 403 become auth errors without the "HTTP" prefix; the other statuses tested here
  // become backend errors with it.
  EXPECT_EQ(auth, LlmError::auth("401 Unauthorized: {\"error\":\"bad key\"}"));
  EXPECT_EQ(map_http_status_error(403, "no", key), LlmError::auth("403 Forbidden: no"));
  EXPECT_EQ(map_http_status_error(500, "boom", key), LlmError::backend("HTTP 500 Internal Server Error: boom"));
  EXPECT_EQ(map_http_status_error(599, "", key), LlmError::backend("HTTP 599 <unknown status code>: "));

  // A server that echoes the key in a long body.
  std::string body = "invalid key " + key + " ";
  for (int i = 0; i < 300; ++i) body += "\xC3\xA9";  // two-byte characters, so the cut must respect them
  const LlmError capped = map_http_status_error(400, body, key);
  EXPECT_EQ(capped.message().find(key), std::string::npos);
  EXPECT_NE(capped.message().find("[redacted]"), std::string::npos);
  // The extra 3 bytes are the ellipsis that marks a cut, E2 80 A6 in UTF-8.
  EXPECT_LE(capped.message().size(), std::string("HTTP 400 Bad Request: ").size() + kErrorBodyExcerptBytes + 3);
  EXPECT_TRUE(capped.message().ends_with("…"));
  // A cut inside é would leave a lone C3 and fail here.
  EXPECT_TRUE(util::is_valid_utf8(capped.message()));
}

}  // namespace
}  // namespace talvora_offline_lib::llm::providers
