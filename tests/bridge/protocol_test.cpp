// The bridge protocol over a real socket: one table of conversations, each on its own connection.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "bridge/server.hpp"
#include "bridge_fixture.hpp"
#include "support/test_support.hpp"

namespace {

namespace b = talvora_offline_lib::bridge;
using Json = nlohmann::ordered_json;
using bridge_test::RawClient;

// Talks to a bridge server over a socket in a temporary folder and compares its answer lines byte
// for byte or by error code. The two request constants feed the conversations, and the handler
// below echoes client and params, so an answer shows what the server passed on. The table test
// opens a connection for each row, because the effect of a hello lasts as long as its connection.
// The second test keeps one connection through a series of bad requests, and the last calls the
// name cleaning directly.
constexpr const char* kHello = R"({"jsonrpc":"2.0","id":1,"method":"hello","params":{"client":"probe","protocol":1}})";
// Its id 2 and its params come back in the expected answers, so changing either means changing the
// table too.
constexpr const char* kCall = R"({"jsonrpc":"2.0","id":2,"method":"assistant.call_tool","params":{"name":"x"}})";

// The tool answer names the client the call came under.
b::Handler echo_handler() {
  return [](const std::string& client, std::string_view method, const talvora_offline_lib::util::json::Value& params)
             -> std::variant<Json, b::RpcError> {
    // The server answers hello itself; other methods reach this point after a successful hello,
    // and an unknown one becomes -32601.
    if (method != "assistant.call_tool") return b::RpcError{-32601, "unknown method " + std::string(method)};
    Json r = Json::object();
    r["is_error"] = false;
    // Gives "probe:{"name":"x"}" for kCall after kHello, which ties the call to the client name
    // given in hello.
    r["text"] = client + ":" + params.to_json().dump();
    return r;
  };
}

struct Conversation {
  std::string name;
  std::string sent;                   // bytes written at once
  std::vector<std::string> expected;  // answer lines, in order; then the test checks what follows
  bool closed_after = false;          // the server ends the connection after these answers
};

// Both id and message are pasted in as raw JSON. A string id therefore brings its own quotes, and
// quotes within a message must already be escaped.
std::string hello_error(const std::string& id, int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + "\"}}";
}

TEST(BridgeProtocol, ConversationsOverARealSocket) {
  talvora_test::TempDir dir;
  const auto sock = dir.path() / "bridge.sock";
  b::BridgeServer server(sock, echo_handler());
  // Connecting before the listener is up would fail, so each socket test waits here first.
  ASSERT_TRUE(server.wait_listening());

  const std::string ok_hello = R"({"jsonrpc":"2.0","id":1,"result":{"protocol":1}})";
  // A line of exactly 4 MiB with its line feed: a hello padded with spaces before the line feed.
  std::string full(kHello);
  // The line feed counts towards the limit: the padding stops one byte short and push_back fills
  // the last one.
  full.append(b::kMaxLineBytes - 1 - full.size(), ' ');
  full.push_back('\n');
  std::string over = full;
  // The extra space goes in before the line feed and leaves the JSON valid, so size alone decides
  // the outcome.
  over.insert(over.size() - 1, " ");

  // A refused hello does not end the connection: in the second row a correct hello follows on the
  // same one and the call then works. Method names are case-sensitive, "2.0 " with a trailing
  // space is not "2.0", and ids come back unchanged, whether object, negative fraction or null.
  // Only the oversized line and the one that is not UTF-8 close the connection, and they do so
  // without an answer.
  const std::vector<Conversation> table = {
      {"call before hello", std::string(kCall) + "\n", {hello_error("2", -32002, "send `hello` first")}},
      {"wrong protocol, then the right one",
       R"({"jsonrpc":"2.0","id":"a","method":"hello","params":{"client":"c","protocol":2}})" "\n" + std::string(kHello) + "\n" + kCall + "\n",
       {hello_error("\"a\"", -32003,
                    "Morvane speaks bridge protocol 1, this client speaks 2. Quit and reopen Morvane so both are the "
                    "same version."),
        ok_hello, R"({"jsonrpc":"2.0","id":2,"result":{"is_error":false,"text":"probe:{\"name\":\"x\"}"}})"}},
      {"protocol 0", R"({"jsonrpc":"2.0","id":null,"method":"hello","params":{"client":"c","protocol":0}})" "\n",
       {hello_error("null", -32003,
                    "Morvane speaks bridge protocol 1, this client speaks 0. Quit and reopen Morvane so both are the "
                    "same version.")}},
      {"ids of every type echoed",
       std::string(kHello) + "\n" + R"({"jsonrpc":"2.0","id":{"k":[1]},"method":"nope"})" "\n" +
           R"({"jsonrpc":"2.0","id":-1.5,"method":"nope"})" "\n",
       {ok_hello, R"({"jsonrpc":"2.0","id":{"k":[1]},"error":{"code":-32601,"message":"unknown method nope"}})",
        R"({"jsonrpc":"2.0","id":-1.5,"error":{"code":-32601,"message":"unknown method nope"}})"}},
      {"Hello is not hello", R"({"jsonrpc":"2.0","id":3,"method":"Hello"})" "\n",
       {hello_error("3", -32002, "send `hello` first")}},
      {"jsonrpc must be 2.0", R"({"jsonrpc":"2.0 ","id":4,"method":"hello"})" "\n" R"({"jsonrpc":"2","id":5,"method":"hello"})" "\n",
       {hello_error("4", -32600, R"(jsonrpc must be \"2.0\")"), hello_error("5", -32600, R"(jsonrpc must be \"2.0\")")}},
      {"CRLF line, blank lines ignored", "\r\n   \n" + std::string(kHello) + "\r\n", {ok_hello}},
      {"back to back in order", std::string(kHello) + "\n" + kCall + "\n" + R"({"jsonrpc":"2.0","id":9,"method":"ping"})" "\n",
       {ok_hello, R"({"jsonrpc":"2.0","id":2,"result":{"is_error":false,"text":"probe:{\"name\":\"x\"}"}})",
        R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"unknown method ping"}})"}},
      {"a line of exactly 4 MiB", full, {ok_hello}},
      {"one byte more closes", over, {}, true},
      {"not UTF-8 closes", "{\"jsonrpc\":\"\xff\"}\n", {}, true},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    // A fresh connection for each row, so an earlier hello cannot let a later call through.
    RawClient client(sock);
    ASSERT_TRUE(client.connected());
    client.send(c.sent);
    // A connection that ended too early shows up as "<closed>" in the failure message.
    for (const auto& want : c.expected) EXPECT_EQ(client.line().value_or("<closed>"), want);
    if (c.closed_after) {
      // No further line may come, not even an error, before the stream ends.
      EXPECT_EQ(client.line(), std::nullopt);
    }
  }
}

// Answers whose message is the reader's description: -32700 carries a null id and a position.
TEST(BridgeProtocol, UnreadableRequestsAndParams) {
  talvora_test::TempDir dir;
  const auto sock = dir.path() / "bridge.sock";
  b::BridgeServer server(sock, echo_handler());
  ASSERT_TRUE(server.wait_listening());
  // All the cases share this connection, so each answer also shows that the errors before it left
  // the connection usable.
  RawClient client(sock);
  // The first three fail as requests: cut-off JSON, no id, and an id given twice. The last three
  // are well-formed, but the params of hello are missing, negative or of the wrong type, which
  // gives -32602 instead.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":1)", "-32700"},
      {R"({"jsonrpc":"2.0","method":"hello"})", "-32700"},  // a notification
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"hello"})", "-32700"},
      {R"({"jsonrpc":"2.0","id":6,"method":"hello"})", "-32602"},
      {R"({"jsonrpc":"2.0","id":7,"method":"hello","params":{"client":"c","protocol":-1}})", "-32602"},
      {R"({"jsonrpc":"2.0","id":8,"method":"hello","params":{"client":"c","protocol":"1"}})", "-32602"},
  };
  for (const auto& [sent, code] : cases) {
    SCOPED_TRACE(sent);
    client.send(sent + "\n");
    const Json answer = Json::parse(client.line().value_or("{}"));
    // The code is compared as JSON text, so a code sent as a string would not match.
    EXPECT_EQ(answer["error"]["code"].dump(), code);
    const std::string message = answer["error"]["message"];
    if (code == "-32700") {
      // A request that could not be read has no id to return, even where the text contained one.
      EXPECT_TRUE(answer["id"].is_null());
      EXPECT_NE(message.find("line 1 column"), std::string::npos) << message;
    } else {
      // For bad params the message begins with the method they belong to.
      EXPECT_TRUE(message.starts_with("hello: ")) << message;
    }
  }
}

TEST(BridgeProtocol, ClientNameCleaning) {
  EXPECT_EQ(b::normalize_client_name("\aclaude"), "claude");
  // The bytes are U+202E, which reverses text direction, and the zero-width U+200B. Both are
  // removed without a space in their place.
  EXPECT_EQ(b::normalize_client_name("cla\xE2\x80\xAEude\xE2\x80\x8B"), "claude");
  // When only such invisible characters were sent, nothing is left and the fallback name applies,
  // as for blank and empty names below.
  EXPECT_EQ(b::normalize_client_name("\xE2\x80\x8B\xE2\x81\xA6"), "unknown");
  EXPECT_EQ(b::normalize_client_name("   "), "unknown");
  EXPECT_EQ(b::normalize_client_name(""), "unknown");
  // Longer names are cut to 64 characters.
  EXPECT_EQ(b::normalize_client_name(std::string(100, 'x')), std::string(64, 'x'));
  // The control character U+0085 disappears, but the spaces at both ends stay: only a name that is
  // blank throughout is replaced.
  EXPECT_EQ(b::normalize_client_name(" a\u0085b "), " ab ");
}

}  // namespace
