// The settings commands through the real table: argument decoding, refusals, answers and the file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "platform/fake/fake_notifier.hpp"
#include "platform/fake/fake_system_probe.hpp"
#include "settings/settings_state.hpp"
#include "startup/headless.hpp"
#include "support/app_harness.hpp"
#include "support/test_support.hpp"

namespace startup = talvora_offline_lib::startup;
namespace settings = talvora_offline_lib::settings;
using talvora_test::TempDir;
using Json = nlohmann::ordered_json;
using talvora_test::answer_text;

namespace {

// Gives each test its own data directory and a started app, and drives it by command name and JSON
// payload, as text in and text out. Checks go through on_disk, so they see what was stored and not
// what the app holds in memory.
class SettingsCommands : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so call does not reach an empty
  // app_. Background tasks stay off, which leaves the commands as the source of changes.
  void SetUp() override {
    auto started = startup::headless_start({.data_dir = tmp_.path() / "data", .start_background_tasks = false});
    ASSERT_TRUE(started) << started.error();
    app_.emplace(std::move(*started));
  }
  // Loads the file afresh on each call, so a value taken before a command is a snapshot that later
  // commands do not alter.
  settings::AppSettings on_disk() const { return settings::load_boot_settings(tmp_.path() / "data"); }
  // Successful answers and refusals both come back as plain text: "null" for a setter with nothing
  // to say, the bare message for an error. That is why the refusal tests can compare with the same
  // helper.
  std::string call(const char* name, const char* payload) const { return answer_text(app_->call(name, payload)); }

  TempDir tmp_;
  // Declared after tmp_ so that it is destroyed first: the app is gone before the directory object
  // is.
  std::optional<startup::HeadlessApp> app_;
};

// The setter answers the format that applies, as the getter does: a stored "video" on a machine
// that cannot record the screen, or with too little room, records audio and says why.
TEST(RecordingFormat, TheSetterAnswersTheEffectiveFormatAndWhy) {
  TempDir tmp;
  // The test keeps a share of the probe and changes it while the app runs, so one started app
  // serves all the cases.
  auto probe = std::make_shared<talvora_offline_lib::platform::FakeSystemProbe>();
  auto started = startup::headless_start({.data_dir = tmp.path() / "data", .system_probe = probe, .start_background_tasks = false});
  ASSERT_TRUE(started) << started.error();
  struct Case {
    bool supported;
    std::uint64_t free;
    const char* format;
    const char* reason;
  };
  // The host check comes before the disk check: with 1 byte free and no support the reason is
  // still unsupported_host. The room needed is 10 × 1024³ = 10737418240 bytes, and exactly that
  // much is enough; one byte less gives low_disk.
  const Case cases[] = {{false, 100ull << 30, "audio", "unsupported_host"},
                        {false, 1, "audio", "unsupported_host"},
                        {true, 10737418239, "audio", "low_disk"},
                        {true, 10737418240, "video", nullptr}};
  for (const auto& c : cases) {
    probe->video_supported = c.supported;
    probe->free_disk = c.free;
    // The setter goes first so that "video" is stored when the getter answers. The getter is sent
    // the same payload and does not need it.
    for (const char* command : {"set_meeting_recording_format", "get_meeting_recording_format"}) {
      // parse throws on text that is not JSON, so a refusal in place of an answer fails the test
      // here.
      const auto j = Json::parse(answer_text(started->call(command, R"({"request":{"format":"video"}})")));
      EXPECT_EQ(j["format"], c.format) << command << " " << c.free;
      EXPECT_EQ(j["downgraded"], c.reason != nullptr) << command;
      // Both arms are made Json so that a missing reason compares as JSON null; a null char
      // pointer must not be turned into a string.
      EXPECT_EQ(j["downgrade_reason"], c.reason ? Json(c.reason) : Json(nullptr)) << command;
      EXPECT_EQ(j["free_bytes"], c.free) << command;
    }
  }
  // The request is what gets stored, not the downgraded result. The getter reporting a downgrade
  // in the first three cases depends on that.
  EXPECT_EQ(settings::load_boot_settings(tmp.path() / "data").meeting_recording_format, "video");
}

// Runs the setters one after another on one file and reads it at the end, so a setter that
// overwrote another's field would show. The order counts: the consent stored for anthropic appears
// in the later answer of set_analyze_settings.
TEST_F(SettingsCommands, ChangeTheFileAndAnswer) {
  EXPECT_EQ(call("set_asr_engine", R"({"request":{"engine":"whisper"}})"), "null");
  // The unknown key "extra" in the request is ignored, not refused.
  EXPECT_EQ(call("set_auto_embed", R"({"request":{"enabled":false,"extra":1}})"), "null");
  EXPECT_EQ(call("set_auto_update_enabled", R"({"request":{"enabled":true}})"), "null");
  EXPECT_EQ(call("set_meeting_recording_full_hd", R"({"request":{"enabled":true}})"), "null");
  // This command takes its argument at the top level, without the request wrapper the other
  // setters use.
  EXPECT_EQ(call("set_mic_device", R"({"device":"USB Mic"})"), "null");
  EXPECT_EQ(call("set_redact_export_defaults", R"({"request":{"marker_style":"labeled_bracket","suffix":""}})"),
            "null");
  // Answered without an error, yet the file reads "balanced" below. An unknown engine, in
  // contrast, is refused.
  EXPECT_EQ(call("set_default_paragraph_style", R"({"request":{"style":"subtitle"}})"), "null");
  // A refusal of consent is stored as an entry with false, which differs from having no entry.
  EXPECT_EQ(call("set_remote_consent", R"({"request":{"provider_id":"anthropic","granted":false}})"), "null");
  // Audio that was asked for is not a downgrade. The sizes count in units of 1024³ bytes:
  // 107374182400 / 1073741824 = 100.0, shown as GB.
  EXPECT_EQ(call("set_meeting_recording_format", R"({"request":{"format":"audio"}})"),
            R"({"format":"audio","downgraded":false,"downgrade_reason":null,"free_bytes":107374182400,)"
            R"("free_human":"100.0 GB","threshold_bytes":10737418240})");
  // Without the optional flag it is off, whatever was stored; consent and floors stay.
  EXPECT_EQ(call("set_analyze_settings",
                 R"({"request":{"auto_short_jobs":true,"auto_long_jobs":false,"vocab_extraction":false,)"
                 R"("speaker_auto_labeling":true}})"),
            R"({"auto_short_jobs":true,"auto_long_jobs":false,"vocab_extraction":false,"speaker_auto_labeling":true,)"
            R"("remote_consent":{"anthropic":false},"min_vocab_confidence":0.5,"min_speaker_confidence":0.6,)"
            R"("auto_add_corrections_to_vocab":false})");

  const auto s = on_disk();
  EXPECT_EQ(s.asr_engine, "whisper");
  EXPECT_FALSE(s.auto_embed);
  EXPECT_TRUE(s.auto_update_enabled);
  EXPECT_TRUE(s.meeting_recording_full_hd);
  EXPECT_EQ(s.mic_device, "USB Mic");
  EXPECT_EQ(s.redact_export_default_marker, "labeled_bracket");
  // An empty suffix is a value of its own and does not fall back to "_redacted".
  EXPECT_EQ(s.redact_export_default_suffix, "");
  EXPECT_EQ(s.default_paragraph_style, "balanced");
  EXPECT_EQ(s.meeting_recording_format, "audio");
  EXPECT_TRUE(s.analyze.auto_short_jobs);
  EXPECT_EQ(s.analyze.remote_consent.at("anthropic"), false);

  // Null and an absent key both clear the device.
  EXPECT_EQ(call("set_mic_device", "{}"), "null");
  EXPECT_EQ(on_disk().mic_device, std::nullopt);
}

TEST_F(SettingsCommands, RefuseBadRequestsAndChangeNothing) {
  const auto before = on_disk();
  struct Case {
    const char* command;
    const char* payload;
    const char* error;
  };
  // Two layers refuse here: the argument decoder, whose messages start with "invalid args", and
  // the command's own check of the value. Positions count from the start of the whole payload, not
  // of the inner request: in {"request":{"enabled":"true"}} the closing quote of the value is
  // character 28. A missing field is reported at the brace that closes the request, character 35
  // for the gemini row.
  const Case cases[] = {
      {"set_asr_engine", R"({"request":{"engine":"parakeet-ultra"}})", "unknown speech engine parakeet-ultra"},
      {"set_meeting_recording_format", R"({"request":{"format":"Video"}})", "unknown meeting_recording_format: Video"},
      {"set_redact_export_defaults", R"({"request":{"marker_style":"bold","suffix":"_r"}})",
       R"(unknown marker_style "bold" (expected black_box or labeled_bracket))"},
      {"set_auto_update_enabled", R"({"request":{"enabled":"true"}})",
       "invalid args `request` for command `set_auto_update_enabled`: invalid type: string \"true\", expected a "
       "boolean at line 1 column 28"},
      {"set_auto_embed", R"({"request":{"enabled":true,"enabled":false}})",
       "invalid args `request` for command `set_auto_embed`: duplicate field `enabled` at line 1 column 36"},
      {"set_remote_consent", R"({"request":{"provider_id":"gemini"}})",
       "invalid args `request` for command `set_remote_consent`: missing field `granted` at line 1 column 35"},
      {"set_asr_engine", R"({"engine":"whisper"})",
       "invalid args `request` for command `set_asr_engine`: command set_asr_engine missing required key request"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.command, c.payload), c.error) << c.command;
  // Compares the whole record, so a refused command that changed some other field would be caught
  // as well.
  EXPECT_EQ(on_disk(), before);
}

// Free text from outside is held to a length before it is stored, and no refusal repeats more than
// a short prefix of what it refused.
TEST_F(SettingsCommands, LongValuesAreRefusedWithShortErrors) {
  const auto before = on_disk();
  const std::string huge(1 << 20, 'x');
  // The expected echo is the first 64 characters followed by an ellipsis, which shows that the
  // value was cut.
  const std::string echoed = std::string(64, 'x') + "\u2026";
  struct Case {
    std::string command;
    Json payload;
    std::string error;
  };
  // Length errors give the size and the limit and leave the value out; unknown names are echoed,
  // shortened. The rows for the export defaults spoil one field at a time, so the message can come
  // from that field alone. A braced list of pairs that begin with a string becomes a JSON object.
  const Case cases[] = {
      {"set_mic_device", Json{{"device", huge}}, "mic_device is too long (1048576 bytes, at most 512)"},
      {"set_remote_consent", Json{{"request", {{"provider_id", huge}, {"granted", true}}}},
       "provider id is too long (1048576 bytes, at most 64)"},
      {"set_redact_export_defaults", Json{{"request", {{"marker_style", "black_box"}, {"suffix", huge}}}},
       "suffix is too long (1048576 bytes, at most 64)"},
      {"set_asr_engine", Json{{"request", {{"engine", huge}}}}, "unknown speech engine " + echoed},
      {"set_redact_export_defaults", Json{{"request", {{"marker_style", huge}, {"suffix", ""}}}},
       "unknown marker_style \"" + echoed + "\" (expected black_box or labeled_bracket)"},
  };
  // The dumped string is a temporary that lives until the end of the full expression, long enough
  // for the call. Keeping its c_str() in a variable first would leave a dangling pointer.
  for (const Case& c : cases) EXPECT_EQ(call(c.command.c_str(), c.payload.dump().c_str()), c.error) << c.command;

  // A decoding error names the value by its prefix too.
  const std::string wrong_type = call("set_auto_embed", Json{{"request", {{"enabled", huge}}}}.dump().c_str());
  EXPECT_TRUE(wrong_type.starts_with("invalid args `request` for command `set_auto_embed`: invalid type: string \"" +
                                     echoed + "\", expected a boolean"))
      << wrong_type.substr(0, 200);
  // The start of the message was checked above; the bound makes sure the rest of the 1 MiB value
  // does not follow later in the text.
  EXPECT_LT(wrong_type.size(), 300u);
  EXPECT_EQ(on_disk(), before);

  // Values of a real length still go in.
  const std::string device(512, 'd');
  EXPECT_EQ(call("set_mic_device", Json{{"device", device}}.dump().c_str()), "null");
  EXPECT_EQ(on_disk().mic_device, device);
}

// Settings that could not be read at start: the user is told (a notification and a notice that
// waits for the window), and told where the file went once the first change has moved it aside.
TEST(UnreadSettings, TheUserIsToldAtStartAndWhereTheFileWent) {
  TempDir tmp;
  const auto data = tmp.path() / "data";
  // The bad file has to be in place before the app starts, so the test makes the directory itself
  // and does not use the fixture.
  std::filesystem::create_directories(data);
  // The comma before the closing brace is not valid JSON, so the file cannot be read even though
  // its one setting is plain.
  talvora_test::write_file(data / "settings.json", "{\"auto_embed\": false,}");
  auto notifier = std::make_shared<talvora_offline_lib::platform::FakeNotifier>();
  auto started = startup::headless_start({.data_dir = data, .notifier = notifier, .start_background_tasks = false});
  ASSERT_TRUE(started) << started.error();
  // Goes through the recorded events anew on each call. With false as its third argument, parse
  // gives a discarded value instead of throwing, and is_object then skips payloads that are not
  // JSON.
  auto notices = [&] {
    std::vector<std::string> out;
    for (const auto& e : started->events().events()) {
      auto j = Json::parse(e.payload_json, nullptr, false);
      if (j.is_object() && j.value("level", "") == "notice") out.push_back(j.value("message", ""));
    }
    return out;
  };
  // Waits because the notification need not be there yet when the start returns. The exact count
  // is checked afterwards, as the wait is satisfied by one or more.
  ASSERT_TRUE(talvora_test::eventually([&] { return !notifier->shown().empty(); }));
  ASSERT_EQ(notifier->shown().size(), 1u);
  EXPECT_EQ(notifier->shown()[0].first, "Settings not read");
  // Told before any window listens, the notice waits for the window to take it.
  EXPECT_TRUE(notices().empty());
  // The waiting notice carries the same text as the body of the notification. Taking it empties
  // the queue, so the second call answers an empty array and the user is not told twice.
  EXPECT_EQ(answer_text(started->call("take_pending_notices", "{}")),
            Json::array({notifier->shown()[0].second}).dump());
  EXPECT_EQ(answer_text(started->call("take_pending_notices", "{}")), "[]");

  // This first change is what moves the unreadable file aside, so the directory is searched after
  // it and not before.
  EXPECT_EQ(answer_text(started->call("set_auto_embed", R"({"request":{"enabled":true}})")), "null");
  const auto told = notices();
  ASSERT_EQ(told.size(), 1u);
  std::optional<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(data)) {
    // The rest of the name varies, so the file is found by its fixed beginning.
    if (e.path().filename().string().starts_with("settings.json.bad-")) aside = e.path();
  }
  ASSERT_TRUE(aside);
  // The moved file must hold the original bytes, so that the user can still repair it by hand.
  EXPECT_EQ(talvora_test::read_file(*aside), "{\"auto_embed\": false,}");
  EXPECT_EQ(told[0], "The settings file that could not be read is kept as " + aside->string() + ".");
}

}  // namespace
