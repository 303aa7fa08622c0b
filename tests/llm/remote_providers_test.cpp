// What the three remote providers share, run against a loopback stand-in of each interface: framing
// of streamed answers, HTTP errors, refused redirects and keys, time-outs, cancellation, the
// connection test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "llm/providers/http_sse.hpp"
#include "llm/remote_api.hpp"
#include "support/silent_server.hpp"

namespace talvora_offline_lib::testing {
namespace {

using llm::token_stream;

// Runs each test once per record of remote_apis(), with a new fake server each time. A test first
// registers its answers on server_, then builds a provider with make() and compares what the
// provider returned, what it put on the stream and what the server saw.
class RemoteProvider : public ::testing::TestWithParam<RemoteApi> {
 protected:
  const RemoteApi& api() const { return GetParam(); }
  // Every call builds a new provider aimed at server_. Passing nullopt builds one without a key.
  ProviderHandle make(std::optional<std::string> key = std::string(kTestKey)) {
    return api().make(config_for(api(), server_, std::move(key)));
  }
  // A complete stream of `texts`, ended the way the interface ends it.
  std::vector<std::string> records(const std::vector<std::string>& texts) const {
    // The leading record carries no text, so each stream built here also checks that such a record
    // produces no event.
    std::vector<std::string> out{api().other_record};
    for (const auto& t : texts) out.push_back(api().delta_record(t));
    // An interface with an empty end_record ends its stream by ending the body. For gemini
    // records({"a"}) is therefore two payloads, for the others three.
    if (!api().end_record.empty()) out.push_back(api().end_record);
    return out;
  }
  FakeApi server_;
};

// Builds the events of a successful stream. `total` is the summed length of the texts in UTF-8
// bytes: "Hé" and "llo" give 3 + 3 = 6, although they are five characters.
std::vector<ChatStreamEvent> deltas_then_done(std::vector<std::string> texts, std::uint64_t total) {
  std::vector<ChatStreamEvent> out;
  for (auto& t : texts) out.push_back(ChatStreamEvent::delta(std::move(t)));
  out.push_back(ChatStreamEvent::done(total));
  return out;
}

TEST_P(RemoteProvider, CompleteReturnsTheAnswerAndSendsTheKey) {
  server_.route("POST", api().complete_target, json_reply(api().complete_answer("Hello there")));
  auto text = make()->complete(hello(), options(), util::runtime::CancellationToken::never());
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_EQ(*text, "Hello there");
  const auto seen = server_.requests();
  // One call makes one request. The ASSERT also guards the seen[0] lookups below.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.at(api().key_header), api().key_value);
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[0].target.find(kTestKey), std::string::npos);  // never in the URL
}

// Sends the same records with different line ends and different cuts between writes; the events
// must be identical in every case, so neither may influence the result.
TEST_P(RemoteProvider, StreamFramingTable) {
  // H and é (three bytes), then llo (three bytes).
  const std::vector<std::string> texts = {"H\xC3\xA9", "llo"};
  const auto expected = deltas_then_done(texts, 6);
  const std::string lf = sse(records(texts), "\n");
  const std::string crlf = sse(records(texts), "\r\n");
  // The JSON text keeps é as its two raw bytes, which is why they can be found here. Cutting one
  // byte further on leaves C3 at the end of the first piece and A9 at the start of the second.
  const std::size_t e_acute = lf.find("\xC3\xA9");
  // The first event's closing blank line. The cut at crlf_pair + 1 ends the first piece with a
  // bare CR, which a parser could take for a complete line end, and then count the LF that follows
  // as another.
  const std::size_t crlf_pair = crlf.find("\r\n\r\n");
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"LF, one read", {lf}},
      {"CRLF, one read", {crlf}},
      {"CR only", {sse(records(texts), "\r")}},
      {"CRLF, every event its own read", [&] {
         std::vector<std::string> pieces;
         for (const auto& r : records(texts)) pieces.push_back(sse({r}, "\r\n"));
         return pieces;
       }()},
      {"CRLF cut between CR and LF", {crlf.substr(0, crlf_pair + 1), crlf.substr(crlf_pair + 1)}},
      // A two-byte character written in two reads must reach the consumer whole.
      {"UTF-8 character cut between reads", {lf.substr(0, e_acute + 1), lf.substr(e_acute + 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case registers the same target again and relies on the new answer taking the place of
    // the previous one.
    server_.route("POST", api().stream_target, sse_reply(c.pieces));
    auto run = run_stream(*make());
    ASSERT_TRUE(run.result.has_value()) << run.result.error().display();
    EXPECT_EQ(run.events, expected);
  }
}

TEST_P(RemoteProvider, StreamEndingShapes) {
  // The end record stops reading: what follows is never delivered.
  auto ended = records({"a"});
  ended.push_back(api().delta_record("after the end"));
  // A body that ends without the end record still finishes.
  auto open = records({"a"});
  // Without the check, an interface that has no end record would lose its only delta here.
  if (!api().end_record.empty()) open.pop_back();
  // A record that is not JSON is skipped; the next ones still arrive.
  auto garbled = records({"a", "b"});
  // Index 2 lies behind the leading record and "a", so the broken payload sits between the two
  // deltas and "b" proves that reading went on.
  garbled.insert(garbled.begin() + 2, "{not json");

  struct Case {
    const char* name;
    std::string body;
    std::vector<ChatStreamEvent> expected;
  };
  // Where there is no end record nothing tells the provider to stop, so the extra text is
  // delivered and counted: 1 + 13 = 14 bytes. In the last case the final event lacks its closing
  // blank line and is dropped when the body ends, although its JSON is complete.
  const std::vector<Case> cases = {
      {"bytes after the end record", sse(ended), api().end_record.empty()
                                                     ? deltas_then_done({"a", "after the end"}, 14)
                                                     : deltas_then_done({"a"}, 1)},
      {"no end record", sse(open), deltas_then_done({"a"}, 1)},
      {"malformed record skipped", sse(garbled), deltas_then_done({"a", "b"}, 2)},
      {"unclosed last event lost", sse(open) + "data: " + api().delta_record("lost"), deltas_then_done({"a"}, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("POST", api().stream_target, sse_reply({c.body}));
    auto run = run_stream(*make());
    ASSERT_TRUE(run.result.has_value()) << run.result.error().display();
    EXPECT_EQ(run.events, c.expected);
  }
}

TEST_P(RemoteProvider, StreamWithoutAnyEventIsAnError) {
  // A 200 whose body is no event stream at all (a JSON object, an empty body, blank lines).
  for (const std::string& body : {std::string("{\"ok\":true}"), std::string(), std::string("\r\n\r\n")}) {
    // The status is 200 and the content type is that of an event stream, so only the absence of
    // any event can reveal the failure.
    server_.route("POST", api().stream_target, sse_reply({body}));
    auto run = run_stream(*make());
    ASSERT_FALSE(run.result.has_value()) << body;
    EXPECT_EQ(run.result.error().kind(), LlmError::Kind::InvalidResponse);
    // The failure is reported twice: as the return value, and as a single error item with the same
    // display text, so that a consumer reading only the channel learns of it too.
    EXPECT_EQ(run.events, std::vector<ChatStreamEvent>{ChatStreamEvent::error(run.result.error().display())});
  }
}

TEST_P(RemoteProvider, MidStreamErrorEventEndsTheStreamWithAnError) {
  auto body = records({"partial"});
  // The end record has to go first; a provider that met it would stop reading before it reached
  // the error.
  if (!api().end_record.empty()) body.pop_back();
  body.push_back(api().error_record);
  // Must not be delivered, because the error record ends the stream just as an end record does.
  body.push_back(api().delta_record("never"));
  server_.route("POST", api().stream_target, sse_reply({sse(body)}));
  auto run = run_stream(*make());
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error().kind(), LlmError::Kind::Backend);
  EXPECT_NE(run.result.error().message().find("upstream overloaded"), std::string::npos);
  // The text received before the failure stays delivered, and the error item takes the place of
  // the done item.
  EXPECT_EQ(run.events, (std::vector<ChatStreamEvent>{ChatStreamEvent::delta("partial"),
                                                      ChatStreamEvent::error(run.result.error().display())}));
}

// 401 and 403 become Auth errors whose text starts with the bare status; the other statuses become
// Backend errors with "HTTP " in front. The server's body follows unchanged, so 404 gives "HTTP
// 404 Not Found: {"error":"status 404"}".
TEST_P(RemoteProvider, HttpStatusErrorsTable) {
  struct Case {
    int status;
    LlmError::Kind kind;
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {401, LlmError::Kind::Auth, "401 Unauthorized: "},
      {403, LlmError::Kind::Auth, "403 Forbidden: "},
      {404, LlmError::Kind::Backend, "HTTP 404 Not Found: "},
      {429, LlmError::Kind::Backend, "HTTP 429 Too Many Requests: "},
      {500, LlmError::Kind::Backend, "HTTP 500 Internal Server Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string body = "{\"error\":\"status " + std::to_string(c.status) + "\"}";
    server_.route("POST", api().complete_target, json_reply(body, c.status));
    server_.route("GET", api().models_target, json_reply(body, c.status));
    auto provider = make();

    auto text = provider->complete(hello(), options(), util::runtime::CancellationToken::never());
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind(), c.kind);
    EXPECT_EQ(text.error().message(), c.prefix + body);

    auto report = provider->test_connection();
    ASSERT_FALSE(report.has_value());
    // All three kinds of request must turn a status into the same error, both in kind and in text.
    EXPECT_EQ(report.error(), text.error());

    server_.route("POST", api().stream_target, json_reply(body, c.status));
    auto run = run_stream(*provider);
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(), text.error());
    // The stream carries the error item alone, with no delta before it and no done item after it.
    EXPECT_EQ(run.events, std::vector<ChatStreamEvent>{ChatStreamEvent::error(text.error().display())});
  }
}

TEST_P(RemoteProvider, ErrorTextsNeverCarryTheKeyAndAreCapped) {
  // The key stands near the start of a body of more than 5000 bytes. Cutting the text to its limit
  // would not remove it, so it has to be masked as well.
  const std::string body = "{\"error\":\"key " + std::string(kTestKey) + " refused\",\"detail\":\"" +
                           std::string(5000, 'x') + "\"}";
  server_.route("POST", api().complete_target, json_reply(body, 500));
  server_.route("POST", api().stream_target, json_reply(body, 500));
  auto provider = make();
  auto text = provider->complete(hello(), options(), util::runtime::CancellationToken::never());
  auto run = run_stream(*provider);
  ASSERT_FALSE(text.has_value());
  ASSERT_FALSE(run.result.has_value());
  // Checks both ways an error text leaves the provider: the returned error and the item on the
  // stream.
  for (const std::string& shown : {text.error().display(), run.events.at(0).text}) {
    EXPECT_EQ(shown.find(kTestKey), std::string::npos) << shown;
    EXPECT_LT(shown.size(), 600u);
  }
}

TEST_P(RemoteProvider, RedirectsAreNeverFollowed) {
  FakeReply moved = json_reply("", 302);
  // The target is on the same server, so a followed redirect would show up in its request log.
  moved.headers = {{"Location", server_.url("/elsewhere")}};
  server_.route("POST", api().complete_target, moved);
  server_.route("POST", api().stream_target, moved);
  server_.route("GET", api().models_target, moved);
  // The target would answer with success, so a provider that followed the redirect could not pass
  // by failing for some other reason.
  server_.route("POST", "/elsewhere", json_reply(api().complete_answer("stolen")));
  server_.route("GET", "/elsewhere", json_reply("{}"));
  auto provider = make();

  auto text = provider->complete(hello(), options(), util::runtime::CancellationToken::never());
  ASSERT_FALSE(text.has_value());
  // The redirect is reported like any other status that is not a success.
  EXPECT_TRUE(text.error().message().starts_with("HTTP 302 Found")) << text.error().message();
  auto run = run_stream(*provider);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_TRUE(run.result.error().message().starts_with("HTTP 302 Found"));
  auto report = provider->test_connection();
  ASSERT_FALSE(report.has_value());
  EXPECT_TRUE(report.error().message().starts_with("HTTP 302 Found"));

  // The log covers all three requests made above, whatever their results were.
  for (const auto& seen : server_.requests()) EXPECT_NE(seen.target, "/elsewhere");
}

TEST_P(RemoteProvider, KeyIsNeverSentOverPlainHttpToAnotherHost) {
  // 0.0.0.0 is not a loopback address by name, although connecting to it would reach this machine:
  // the fake server sees whether anything was sent.
  server_.route("POST", api().complete_target, json_reply(api().complete_answer("leaked")));
  // Every target has a working answer, so a provider that did send its request would succeed and
  // the checks below would fail.
  server_.route("POST", api().stream_target, sse_reply({sse(records({"leaked"}))}));
  server_.route("GET", api().models_target, json_reply("{}"));
  RemoteProviderConfig config = config_for(api(), server_);
  config.base_url = "http://0.0.0.0:" + std::to_string(server_.port()) + api().base_path;
  auto provider = api().make(config);

  auto text = provider->complete(hello(), options(), util::runtime::CancellationToken::never());
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind(), LlmError::Kind::Network);
  // The message has to mention https, which tells the user what kind of address would be accepted.
  EXPECT_NE(text.error().message().find("https"), std::string::npos) << text.error().message();
  auto run = run_stream(*provider);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error(), text.error());
  EXPECT_TRUE(run.events.empty());  // refused before the request: nothing on the stream
  auto report = provider->test_connection();
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error(), text.error());
  // Looks at the server and not at the error: the refusal must come before anything is sent, for
  // all three kinds of request.
  EXPECT_TRUE(server_.requests().empty());

  // localhost by name is this machine: allowed.
  server_.route("POST", api().complete_target, json_reply(api().complete_answer("local")));
  // Same port and path as before; only the host name differs, so the host alone decides whether
  // the key may be sent over plain http.
  config.base_url = "http://localhost:" + std::to_string(server_.port()) + api().base_path;
  auto local = api().make(config)->complete(hello(), options(), util::runtime::CancellationToken::never());
  ASSERT_TRUE(local.has_value()) << local.error().display();
}

TEST_P(RemoteProvider, TransportFailuresAreNetworkErrors) {
  int closed_port = 0;
  {
    // The server lives only in this block. Once it is destroyed nothing listens on its port, and a
    // connection there is refused.
    FakeApi gone;
    closed_port = gone.port();
  }
  RemoteProviderConfig config = config_for(api(), server_);
  config.base_url = "http://127.0.0.1:" + std::to_string(closed_port) + api().base_path;
  auto refused = api().make(config)->complete(hello(), options(), util::runtime::CancellationToken::never());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), LlmError::Kind::Network);
  EXPECT_TRUE(refused.error().message().starts_with("connect: ")) << refused.error().message();

  // The total time-out also bounds a stream: a server that stops sending.
  FakeReply stalls = sse_reply({sse({api().delta_record("a")}), sse({api().delta_record("b")})});
  // The gap lies between the two pieces: "a" arrives at once, while "b" would come after 5 s, long
  // past the 400 ms allowed below.
  stalls.gap = std::chrono::seconds(5);
  server_.route("POST", api().stream_target, stalls);
  config = config_for(api(), server_);
  config.total_timeout = std::chrono::milliseconds(400);
  auto run = run_stream(*api().make(config));
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error().kind(), LlmError::Kind::Network);
  EXPECT_TRUE(run.result.error().message().starts_with("timeout: ")) << run.result.error().message();
  // Unlike an HTTP error status, a transport failure in the middle of a stream is reported by the
  // return value only, so a consumer just sees the channel close.
  EXPECT_EQ(run.events, std::vector<ChatStreamEvent>{ChatStreamEvent::delta("a")});  // no error or done item

  // A scheme other than http or https is refused with the same kind of error as a failed
  // connection.
  config.base_url = "ftp://127.0.0.1/v1";
  auto scheme = api().make(config)->complete(hello(), options(), util::runtime::CancellationToken::never());
  ASSERT_FALSE(scheme.has_value());
  EXPECT_EQ(scheme.error().kind(), LlmError::Kind::Network);
}

TEST_P(RemoteProvider, ErrorAnswerWhoseBodyNeverEnds) {
  // Status 500, then the body stalls past the time-out: the stream and the connection test report
  // the status with an empty body; complete, which reads the body first, reports the time-out.
  FakeReply stalls = json_reply("", 500);
  // The first piece arrives at once and the second only after 5 s, so at the 300 ms limit the body
  // is incomplete. The part already received does not appear in the error text.
  stalls.pieces = {"{\"error\":", "\"late\"}"};
  stalls.gap = std::chrono::seconds(5);
  server_.route("POST", api().complete_target, stalls);
  server_.route("POST", api().stream_target, stalls);
  server_.route("GET", api().models_target, stalls);
  RemoteProviderConfig config = config_for(api(), server_);
  config.total_timeout = std::chrono::milliseconds(300);
  auto provider = api().make(config);

  auto run = run_stream(*provider);
  ASSERT_FALSE(run.result.has_value());
  // The status was known before the time-out, so it wins over the time-out and nothing follows the
  // colon.
  EXPECT_EQ(run.result.error(), LlmError::backend("HTTP 500 Internal Server Error: "));
  EXPECT_EQ(run.events, std::vector<ChatStreamEvent>{ChatStreamEvent::error(run.result.error().display())});
  auto report = provider->test_connection();
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error(), run.result.error());
  auto text = provider->complete(hello(), options(), util::runtime::CancellationToken::never());
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().message().starts_with("timeout: ")) << text.error().message();
}

TEST_P(RemoteProvider, CancellingStopsComplete) {
  FakeReply stalls = json_reply("");
  stalls.pieces = {"{\"choices\":", "[]}"};
  // The server would finish the body after 5 s, so a call that ignored the token would return
  // something other than cancelled().
  stalls.gap = std::chrono::seconds(5);
  server_.route("POST", api().complete_target, stalls);
  util::runtime::CancellationToken cancel;
  // complete() blocks this thread, so the token has to be cancelled from another one; the 100 ms
  // let the request reach the stalled body first.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.cancel();
  });
  auto text = make()->complete(hello(), options(), cancel);
  // Must come before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), LlmError::cancelled());
}

// A stream that keeps sending small records for about four seconds after its first text.
FakeReply long_stream(const RemoteApi& api, int pings) {
  // The first piece carries the only text; the rest are records that produce no event. With 200
  // pings there are 201 pieces, and 200 gaps of 20 ms make the four seconds.
  std::vector<std::string> pieces{sse({api.other_record, api.delta_record("first")})};
  for (int i = 0; i < pings; ++i) pieces.push_back(sse({api.other_record}));
  FakeReply r = sse_reply(std::move(pieces));
  r.gap = std::chrono::milliseconds(20);
  return r;
}

// Cancels from the consumer's side while the transfer is running, as a user would after seeing the
// first text.
TEST_P(RemoteProvider, CancellingStopsTheStream) {
  constexpr int kPings = 200;
  server_.route("POST", api().stream_target, long_stream(api(), kPings));
  auto provider = make();
  util::runtime::CancellationToken cancel;
  auto [tx, rx] = token_stream();
  std::vector<ChatStreamEvent> events;
  // stream() blocks this thread, so the items are read on another. The receiver is moved into the
  // lambda and belongs to that thread.
  std::thread consumer([&, rx = std::move(rx)]() mutable {
    while (auto item = rx.recv()) {
      // The loop goes on after cancelling and drains the channel until the provider's sender is
      // gone, so a done item sent too late would still be recorded.
      if (item->kind == ChatStreamEvent::Kind::Delta) cancel.cancel();
      events.push_back(std::move(*item));
    }
  });
  auto result = provider->stream(hello(), options(), std::move(tx), cancel);
  // After the join `events` belongs to this thread again and can be read without a lock.
  consumer.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), LlmError::Kind::Cancelled);
  // The stream stopped early: fewer pieces were written than the server had to send.
  EXPECT_LT(server_.pieces_written(), kPings);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), ChatStreamEvent::delta("first"));
  // A done item would make the shortened answer look complete to its consumer.
  for (const auto& e : events) EXPECT_NE(e.kind, ChatStreamEvent::Kind::Done);
}

TEST_P(RemoteProvider, ReceiverGoingAwayStopsTheTransfer) {
  constexpr int kPings = 200;
  server_.route("POST", api().stream_target, long_stream(api(), kPings));
  auto provider = make();
  auto [tx, rx] = token_stream();
  // The receiver is a member of the lambda, so it is destroyed when this thread finishes, and that
  // closes the channel.
  std::thread consumer([rx = std::move(rx)]() mutable {
    (void)rx.recv();  // the first delta, then the consumer leaves
  });
  // The token is never cancelled, so only the closed channel can end the transfer. It is reported
  // with the same kind of error as a cancelled token.
  auto result = provider->stream(hello(), options(), std::move(tx), util::runtime::CancellationToken::never());
  consumer.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), LlmError::Kind::Cancelled);
  // The stream stopped early: fewer pieces were written than the server had to send.
  EXPECT_LT(server_.pieces_written(), kPings);
}

TEST_P(RemoteProvider, ConnectionTestReportsAndSendsTheKey) {
  FakeReply models = json_reply("{\"data\":[]}");
  server_.route("GET", api().models_target, models);
  auto report = make()->test_connection();
  ASSERT_TRUE(report.has_value()) << report.error().display();
  // The report repeats the provider's id and the configured model; neither can come from the
  // server, whose answer holds an empty list.
  EXPECT_EQ(report->provider_id, api().name);
  EXPECT_EQ(report->model, api().model);
  // Only an upper bound of ten seconds, since the real time depends on the machine.
  EXPECT_LT(report->latency_ms, 10'000u);
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].headers.at(api().key_header), api().key_value);
  // The test lists the models with a plain GET, so no prompt is sent.
  EXPECT_TRUE(seen[0].body.empty());
  EXPECT_EQ(seen[0].target.find(kTestKey), std::string::npos);
}

// Shortens the first-byte limits for one test.
class FirstByteLimit {
 public:
  // exchange() sets the new limit and returns the old one in a single step. The limit is shared by
  // the whole process, so it also applies to providers that were built earlier.
  explicit FirstByteLimit(std::int64_t ms) : before_(llm::providers::first_byte_limit_override_ms.exchange(ms)) {}
  // Runs on every way out of the test, including a failed ASSERT, so the short limit does not
  // reach the next test.
  ~FirstByteLimit() { llm::providers::first_byte_limit_override_ms = before_; }

 private:
  std::int64_t before_;
};

// A server that takes the connection and never answers ends every kind of request at the
// first-byte limit with the same text, long before the total time-out; a stream sends no item.
TEST_P(RemoteProvider, ASilentServerEndsEachRequestAtItsFirstByteLimit) {
  talvora_test::SilentServer silent;
  RemoteProviderConfig config = config_for(api(), server_);
  config.base_url = "http://127.0.0.1:" + std::to_string(silent.port()) + api().base_path;
  // More than ten times the first-byte limit set below, so the text of the error shows which of
  // the two ended the request.
  config.total_timeout = std::chrono::seconds(4);
  auto provider = api().make(config);
  // Set after the provider was built: the limit must be read when a request runs, not when the
  // provider is made.
  const FirstByteLimit limit(300);
  // 300 ms are shown as "0.3 s". "network error: " comes from display(); the message itself starts
  // with "timeout: ".
  const std::string expected = "network error: timeout: the language model server did not answer within 0.3 s";

  const auto whole = provider->complete(hello(), options(), util::runtime::CancellationToken::never());
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().display(), expected);

  const StreamRun run = run_stream(*provider);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error().display(), expected);
  EXPECT_TRUE(run.events.empty());

  const auto probe = provider->test_connection();
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().display(), expected);
  // Three requests made three connections, so none of them was tried again after its time-out.
  EXPECT_EQ(silent.accepted(), 3u);
}

// A stream that sends slowly but steadily runs well past the first-byte limit and arrives whole.
TEST_P(RemoteProvider, ASlowSteadyStreamIsNotCutOff) {
  std::vector<std::string> texts;
  std::vector<std::string> pieces{sse({api().other_record})};
  // Eight texts of two bytes each, "w0" to "w7", which gives the total of 16 expected below.
  for (int i = 0; i < 8; ++i) {
    texts.push_back("w" + std::to_string(i));
    pieces.push_back(sse({api().delta_record(texts.back())}));
  }
  if (!api().end_record.empty()) pieces.push_back(sse({api().end_record}));
  FakeReply slow = sse_reply(std::move(pieces));
  // Each pause of 150 ms is longer than the 100 ms limit set below. Only the wait for the first
  // byte may count against it; a limit applied between reads would cut the stream after its first
  // piece.
  slow.gap = std::chrono::milliseconds(150);
  server_.route("POST", api().stream_target, slow);
  const FirstByteLimit limit(100);
  const StreamRun run = run_stream(*make());
  ASSERT_TRUE(run.result.has_value()) << run.result.error().display();
  EXPECT_EQ(run.events, deltas_then_done(texts, 16));
}

TEST_P(RemoteProvider, RemoteCapabilities) {
  auto provider = make();
  EXPECT_EQ(provider->id(), api().name);
  // The two flags are the reverse of those the disabled provider reports.
  EXPECT_EQ(provider->capabilities(), (llm::ProviderCapabilities{0, true, false}));
  EXPECT_EQ(provider->context_window(), 0u);
  EXPECT_TRUE(server_.requests().empty());  // building and asking sends nothing
}

// The name function labels each instance, for example "gemini". GoogleTest requires these names to
// be unique and made of letters, digits and underscores, so a new record's name must keep to that.
INSTANTIATE_TEST_SUITE_P(Apis, RemoteProvider, ::testing::ValuesIn(remote_apis()),
                         [](const ::testing::TestParamInfo<RemoteApi>& info) { return info.param.name; });

}  // namespace
}  // namespace talvora_offline_lib::testing
