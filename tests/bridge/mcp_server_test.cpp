// The MCP server over a pipe pair: the handshake, ping, the catalogue, tool calls through a relay
// that records them, and the lines it answers, drops or stops at.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/mcp/catalogue.hpp"
#include "bridge/mcp/server.hpp"
#include "bridge/protocol.hpp"

namespace {

namespace m = talvora_offline_lib::bridge::mcp;
using Json = nlohmann::ordered_json;

// Drives the server from outside: a test passes its whole input as text, serve() moves it through
// pipes, and the answers come back as a list of lines. This relay takes the application's place
// and notes client, tool and arguments of each call, so a test can check both what went in and
// what came out. Calls may arrive in any order, which is why the tests sort before comparing. The
// catalogue test needs neither pipes nor relay and reads the tool definitions directly.
struct RecordingRelay : m::ToolRelay {
  std::mutex mutex;
  std::vector<std::string> calls;
  m::ToolAnswer call(const std::string& client, const std::string& tool, const Json& arguments) override {
    // Calls may come in on several threads at once, and they share one vector.
    std::lock_guard hold(mutex);
    calls.push_back(client + "|" + tool + "|" + arguments.dump());
    // Only a tool called "bad" answers with the error flag, so a test picks the outcome by name.
    return {"answer of " + tool, tool == "bad"};
  }
};

// Runs the server over `input` and answers its output lines.
std::vector<std::string> serve(const std::string& input, std::shared_ptr<RecordingRelay> relay) {
  // Index 0 is the read end and index 1 the write end: the server reads in[0] and writes out[1].
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  std::string output;
  // Drains the answers while the server runs; otherwise a full pipe would block the server's
  // writes.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
  });
  // Writes on its own thread because the input can exceed what a pipe holds. Closing the end
  // afterwards is what tells the server that the input is over.
  std::thread writer([&] {
    (void)talvora_offline_lib::bridge::write_all(in[1], input);
    ::close(in[1]);
  });
  // Runs on the calling thread and returns when the server is done with its input.
  m::serve_mcp_stdio(in[0], out[1], relay);
  writer.join();
  ::close(in[0]);
  ::close(out[1]);
  // The reader's loop ends only at end of stream, so out[1] has to be closed before this join.
  reader.join();
  ::close(out[0]);
  std::vector<std::string> lines;
  // Only text ended by a line feed counts as a line; a remainder without one is dropped.
  for (std::size_t at = 0, nl; (nl = output.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(output.substr(at, nl - at));
  return lines;
}

TEST(McpServer, AnswersLineByLine) {
  auto relay = std::make_shared<RecordingRelay>();
  // Nine lines go in and five answers come out. The blank line, the array, the bare string and the
  // notification get none; the cut-off object gets a parse error.
  const auto lines = serve(
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n"
      " \r\n"
      "[1,2]\n"
      "\"text\"\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"id\":1\n"
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"resources/list\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"i\",\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-03-26\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"1999-01-01\",\"clientInfo\":{\"name\":\"claude\"}}}\n",
      relay);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], R"({"id":7,"jsonrpc":"2.0","result":{}})");
  const Json parse_error = Json::parse(lines[1]);
  EXPECT_TRUE(parse_error["id"].is_null());
  EXPECT_EQ(parse_error["error"]["code"], -32700);
  EXPECT_NE(parse_error["error"]["message"].get<std::string>().find("line 1 column"), std::string::npos);
  // An id that is present but null still makes this a request, so it is answered, unlike the
  // notification without an id.
  EXPECT_EQ(lines[2], R"({"error":{"code":-32601,"message":"unknown method resources/list"},"id":null,"jsonrpc":"2.0"})");
  // A supported version is echoed; the unknown "1999-01-01" below is answered with the server's
  // own choice.
  EXPECT_EQ(Json::parse(lines[3])["result"]["protocolVersion"], "2025-03-26");
  const Json init = Json::parse(lines[4])["result"];
  EXPECT_EQ(init["protocolVersion"], "2025-11-25");
  EXPECT_EQ(init["serverInfo"]["name"], "morvane");
  EXPECT_EQ(init["capabilities"].dump(), R"({"tools":{"listChanged":false}})");
  const std::string instructions = m::server_instructions();
  EXPECT_EQ(std::count(instructions.begin(), instructions.end(), '\n'), 6);
  EXPECT_EQ(init["instructions"], instructions);
}

TEST(McpServer, ToolCallsGoThroughTheRelayUnderTheClientsName) {
  auto relay = std::make_shared<RecordingRelay>();
  const auto lines = serve(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":\"\"}}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"bad\",\"arguments\":[1]}}\n",
      relay);
  ASSERT_EQ(lines.size(), 3u);
  std::vector<std::string> calls = relay->calls;
  std::sort(calls.begin(), calls.end());
  // The first call comes before initialize and without params, so it runs as "mcp-client" with an
  // empty tool name and {} as arguments. The later one runs under the empty name that initialize
  // gave, and its array arguments pass through unchanged.
  EXPECT_EQ(calls, (std::vector<std::string>{"mcp-client||{}", "|bad|[1]"}));
  std::vector<std::string> sorted = lines;
  std::sort(sorted.begin(), sorted.end());
  // Sorted text puts the answers in order of id, since each line begins with it; index 1 is the
  // initialize answer.
  EXPECT_EQ(sorted[0], R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"answer of ","type":"text"}],"isError":false}})");
  EXPECT_EQ(sorted[2], R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"answer of bad","type":"text"}],"isError":true}})");
}

TEST(McpServer, AFirstLineOverFourMebibytesEndsTheRunSilently) {
  auto relay = std::make_shared<RecordingRelay>();
  std::string huge = "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}";
  // The line is a valid ping padded with spaces, so only its length can rule it out. The ping
  // after it stays unanswered too: the server does not resume at the next line.
  huge.append(talvora_offline_lib::bridge::kMaxLineBytes, ' ');
  EXPECT_TRUE(serve(huge + "\n{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"ping\"}\n", relay).empty());
}

TEST(McpToolCatalogue, FifteenToolsInOrderWithTheirAnnotations) {
  const Json tools = m::build_tool_definitions();
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"transcribe", "job_status", "get_transcript", "search", "review_transcript",
                                             "propose_edits", "highlight", "replace_all", "rename_speaker",
                                             "list_meetings", "get_meeting", "prepare_meeting", "save_meeting_notes",
                                             "save_user_notes", "save_context"}));
  // The explicit return type makes this a reference into tools instead of a copy. A name that is
  // not found falls back to the first tool.
  const auto by_name = [&](std::string_view n) -> const Json& {
    for (const auto& t : tools)
      if (t["name"] == n) return t;
    return tools[0];
  };
  // Compared as a whole, so a read-only tool must carry no destructiveHint at all, while the two
  // tools below state theirs.
  EXPECT_EQ(by_name("get_meeting")["annotations"].dump(), R"({"readOnlyHint":true,"openWorldHint":false})");
  EXPECT_EQ(by_name("highlight")["annotations"]["destructiveHint"], false);
  EXPECT_EQ(by_name("rename_speaker")["annotations"]["destructiveHint"], true);
  // In JSON Schema, no "required" key means that every argument may be left out.
  EXPECT_FALSE(by_name("list_meetings")["inputSchema"].contains("required"));
  EXPECT_FALSE(by_name("prepare_meeting")["inputSchema"].contains("required"));
  EXPECT_EQ(by_name("highlight")["inputSchema"]["properties"]["color"]["enum"].dump(),
            R"(["yellow","green","blue","pink","violet","orange"])");
  EXPECT_EQ(m::build_meeting_tool_definitions().size(), 6u);
  // Annotations are absent from this separate list but present on get_meeting in the full
  // catalogue.
  EXPECT_FALSE(m::build_meeting_tool_definitions()[0].contains("annotations"));
}

}  // namespace
