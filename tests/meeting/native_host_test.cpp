// The native-messaging host as the browser runs it: the installed launcher, length-prefixed messages
// on its standard input, acknowledgements on its standard output, the status file in the support
// folder.
#include <gtest/gtest.h>
#include "test_paths.h"

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <string>

#include "library/browser_host.hpp"
#include "support/test_support.hpp"
#include "util/process.hpp"

namespace meeting_test {
namespace {

namespace tl = talvora_offline_lib;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Chrome extension ids are 32 letters from a to p; this one is that range written twice.
const std::string kChromeId = "abcdefghijklmnopabcdefghijklmnop";

// Puts the body's length in front as four bytes, lowest first: a 57-byte body starts with 39 00 00
// 00 in hex. The length does not count the prefix itself.
std::string frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
                  static_cast<char>((n >> 24) & 0xFF)};
  return out + std::string(body);
}

// Each test installs the host into its own temporary home and starts it through the launcher path
// found in the installed manifest, so the install step is tested along with the host.
class NativeHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto manifest = tl::library::install_browser_host(tl::app::Browser::chrome, kChromeId,
                                                      {.home = dir_.path(), .executable = TALVORA_EXE});
    ASSERT_TRUE(manifest) << manifest.error();
    launcher_ = Json::parse(talvora_test::read_file(*manifest))["path"];
  }
  // Both HOME and XDG_DATA_HOME point into the temporary folder, so the status file lands where
  // status_path() looks and not in the real user's data. The argument is the extension's origin,
  // which is what Chrome passes to a host.
  tl::util::ProcessCommand command() const {
    return {.program = launcher_,
            .args = {"chrome-extension://" + kChromeId + "/"},
            .env = {{"XDG_DATA_HOME", (dir_ / "data").string()}, {"HOME", dir_.path().string()}}};
  }
  fs::path status_path() const { return dir_ / "data" / "com.talvora.offline" / "meeting-extension-chrome.json"; }
  Json status() const { return Json::parse(talvora_test::read_file(status_path())); }

  talvora_test::TempDir dir_;
  std::string launcher_;
};

// Reads exactly one acknowledgement from the host.
std::string read_ack(tl::util::Child& child) {
  std::string got;
  std::array<char, 256> buf;
  // Only the two low length bytes are read, which is enough for acknowledgements under 64 KiB. It
  // indexes the first bytes of the buffer, so the loop must check for four bytes before calling
  // it.
  auto wanted = [&] {
    return 4u + (static_cast<std::size_t>(static_cast<unsigned char>(got[0])) |
                 static_cast<std::size_t>(static_cast<unsigned char>(got[1])) << 8);
  };
  while (got.size() < 4 || got.size() < wanted()) {
    auto n = child.read_stdout(buf);
    // On an error or the end of output the partial bytes are returned, and the caller's comparison
    // with a full frame then fails.
    if (!n || *n == 0) break;
    got.append(buf.data(), *n);
  }
  return got;
}

// Messages go in lockstep: one is sent, its acknowledgement read, and the status file checked
// before the next. With two tabs in meetings the label is "Google Meet", which sorts before "Zoom
// (Web)"; when tab 7 leaves, tab 9's label returns.
TEST_F(NativeHostTest, AcknowledgesEachMessageAndPublishesTheSmallestLabel) {
  auto cmd = command();
  cmd.stdin_mode = tl::util::Stdio::pipe;
  cmd.stdout_mode = tl::util::Stdio::pipe;
  cmd.stderr_mode = tl::util::Stdio::pipe;
  auto child = tl::util::spawn(cmd);
  ASSERT_TRUE(child) << child.error();

  struct Step {
    std::string body;
    std::optional<std::string> label;  // the status file's label after the message
  };
  std::string left7 = R"({"type":"meeting_left","tab_id":7,"window_id":3})";
  // The JSON is 48 bytes long, so nine spaces are added; white space after the value is still
  // valid JSON.
  left7.resize(57, ' ');  // the 57-byte message
  const std::vector<Step> steps = {
      {R"({"type":"meeting_entered","tab_id":9,"url":"https://us02web.zoom.us/j/1"})", "Zoom (Web)"},
      {R"({"type":"meeting_entered","tab_id":7,"url":"https://meet.google.com/abc-defg-hij"})", "Google Meet"},
      {left7, "Zoom (Web)"},
      {R"({"type":"meeting_entered","tab_id":9,"url":"https://example.com/"})", std::nullopt},
      {R"({"type":"meeting_left","tab_id":1.5})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& s : steps) {
    // The status file is read right after the acknowledgement, so the host has to write the file
    // before it answers. Unrecognised and empty messages are acknowledged too, and leave the label
    // as it was.
    ASSERT_TRUE(child->write_stdin(frame(s.body)));
    const std::string ack = read_ack(*child);
    EXPECT_EQ(ack, frame(fmt::format(R"({{"bytes":{},"type":"ack"}})", s.body.size()))) << s.body;
    if (s.body.size() == 57) {
      // Four bytes of length and the 25 bytes of {"bytes":57,"type":"ack"}.
      EXPECT_EQ(ack.size(), 29u);
    }
    EXPECT_EQ(status()["label"], s.label ? Json(*s.label) : Json(nullptr)) << s.body;
    EXPECT_FALSE(fs::exists(fs::path(status_path()) += ".tmp"));
  }
  // End of input is how the host learns that the browser is done; it must then exit with 0. Its
  // error output is read to the end before the wait, so a full pipe cannot keep it from exiting.
  child->close_stdin();
  std::string err;
  std::array<char, 4096> buf;
  while (auto n = child->read_stderr(buf)) {
    if (*n == 0) break;
    err.append(buf.data(), *n);
  }
  auto status_code = child->wait();
  ASSERT_TRUE(status_code);
  EXPECT_EQ(status_code->code, 0);
  EXPECT_EQ(err,
            "[native-messaging-host] tab 9 entered Zoom (Web)\n"
            "[native-messaging-host] tab 7 entered Google Meet\n"
            "[native-messaging-host] tab 7 left its meeting\n"
            "[native-messaging-host] tab 9 is not a room we recognise\n"
            "[native-messaging-host] ignoring an unrecognised 36-byte message\n"
            "[native-messaging-host] ignoring an unrecognised 0-byte message\n");
  EXPECT_EQ(status()["label"], nullptr);
}

TEST_F(NativeHostTest, EndsWithOneOnAnOversizedOrCutMessage) {
  // The first input is a valid message followed by the length 01 00 10 00, which is 0x100001 or
  // 1048577, one byte over 1 MiB. The second announces ten bytes and delivers four. The explicit
  // length of 4 keeps the zero bytes, at which a plain C string would end.
  const struct {
    std::string input;
    std::string error;
  } cases[] = {
      {frame(R"({"type":"meeting_entered","tab_id":7,"url":"https://meet.google.com/abc-defg-hij"})") +
           std::string("\x01\x00\x10\x00", 4),
       "native messaging host error: message too large: 1048577 bytes\n"},
      {std::string("\x0a\x00\x00\x00", 4) + "{\"ty", "native messaging host error: read payload: "},
  };
  for (const auto& c : cases) {
    auto run = tl::util::run(command(), {.deadline = tl::util::runtime::deadline_in(std::chrono::seconds(60)),
                                         .stdin_data = c.input,
                                         .capture_stdout = true,
                                         .capture_stderr = true});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status.code, 1);
    // Searched for as a part of the output, because other log lines may come before it and the
    // read error's text goes on after the colon.
    EXPECT_NE(run->stderr_data.find(c.error), std::string::npos) << run->stderr_data;
    // The first input had entered a meeting before it failed, so the label must be cleared on a
    // failing exit as well.
    EXPECT_EQ(status()["label"], nullptr);
  }
}

}  // namespace
}  // namespace meeting_test
