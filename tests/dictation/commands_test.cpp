// The dictation commands through the real command table of a headless back end whose desktop edge
// is the fake one: the shortcut registered at start-up, the configuration and trigger switch, the
// Fn-key status, and the session commands' record errors.
#include "app/app_state.hpp"
#include "dictation/manager.hpp"
#include "dictation/shortcuts.hpp"
#include "platform/fake/fake_dictation_io.hpp"
#include "support/app_harness.hpp"

namespace {

namespace tol = talvora_offline_lib;
using talvora_test::answer_text;

class DictationCommands : public talvora_test::CommandHarness {
 protected:
  bool start(bool refuse_shortcut = false) {
    if (refuse_shortcut) io_.shortcuts->refuse["Space"] = "the key combination is already taken by another program";
    tol::startup::HeadlessOptions options;
    options.data_dir = dir_.path() / "data";
    options.start_background_tasks = false;
    options.dictation_io = std::make_shared<tol::platform::DictationIo>(io_.io());
    // No sound server here: the microphone fails as capture reports a missing device.
    options.open_mic = [](std::size_t) -> tol::Result<tol::dictation::OpenedMic> {
      return tol::err("no microphone device: no default input device");
    };
    return start_app(std::move(options));
  }
  tol::platform::FakeDictationIo io_;
};

TEST_F(DictationCommands, ShortcutRegisteredOnceAtStartAndItsStatusRead) {
  ASSERT_TRUE(start());
  EXPECT_EQ(io_.shortcuts->calls, (std::vector<std::string>{"register Space"}));
  EXPECT_EQ(ok("get_dictation_hotkey_status").dump(),
            R"({"registered":true,"shortcut_label":"Ctrl+Shift+Space","error":null})");
}

TEST_F(DictationCommands, ShortcutTakenByAnotherProgramIsReportedNotRegistered) {
  ASSERT_TRUE(start(/*refuse_shortcut=*/true));
  EXPECT_EQ(ok("get_dictation_hotkey_status").dump(),
            R"({"registered":false,"shortcut_label":"Ctrl+Shift+Space","error":"the key combination is already taken by another program"})");
}

TEST_F(DictationCommands, ConfigurationIsClampedAndATriggerChangeSwitchesShortcutAndFnKey) {
  ASSERT_TRUE(start());
  EXPECT_EQ(ok("get_dictation_config").dump(),
            R"({"mode":"tap","silence_to_end_ms":1500,"paste_mode":"clipboard_only","trigger":"shortcut"})");
  EXPECT_TRUE(ok("set_dictation_config", {{"config", {{"mode", "push_to_talk"}, {"silence_to_end_ms", 10000}}}}).is_null());
  EXPECT_EQ(ok("get_dictation_config")["silence_to_end_ms"], 3000);
  // The same trigger again touches neither the shortcut nor the listener.
  EXPECT_EQ(io_.shortcuts->calls.size(), 1u);
  EXPECT_EQ(io_.raw_keys->starts, 0);

  ok("set_dictation_config", {{"config", {{"mode", "tap"}, {"silence_to_end_ms", 0}, {"trigger", "fn_key"}}}});
  EXPECT_EQ(ok("get_dictation_config")["silence_to_end_ms"], 500);
  EXPECT_FALSE(io_.shortcuts->holds("Space"));
  EXPECT_EQ(io_.raw_keys->starts, 1);
  EXPECT_EQ(ok("get_fn_key_status").dump(), R"({"listening":true,"used_by_system":false})");

  ok("set_dictation_config", {{"config", {{"mode", "tap"}, {"silence_to_end_ms", 1200}, {"trigger", "shortcut"}}}});
  EXPECT_TRUE(io_.shortcuts->holds("Space"));
  EXPECT_EQ(io_.shortcuts->calls.back(), "register Space");
  EXPECT_EQ(ok("get_dictation_config")["silence_to_end_ms"], 1200);

  // A configuration that does not read changes nothing.
  EXPECT_TRUE(error("set_dictation_config", {{"config", {{"silence_to_end_ms", 800}}}}).find("missing field `mode`") !=
              std::string::npos);
  EXPECT_EQ(ok("get_dictation_config")["silence_to_end_ms"], 1200);
}

TEST_F(DictationCommands, FnKeyStatusWithoutTheKeyboardWatch) {
  io_.raw_keys->allowed = false;
  ASSERT_TRUE(start());
  EXPECT_EQ(ok("get_fn_key_status").dump(), R"({"listening":false,"used_by_system":false})");
  EXPECT_EQ(io_.raw_keys->starts, 0);
}

TEST_F(DictationCommands, SessionCommandsAnswerTheirRecords) {
  ASSERT_TRUE(start());
  EXPECT_EQ(answer_text(call("stop_dictation")), R"({"kind":"NotActive"})");
  EXPECT_TRUE(ok("cancel_dictation").is_null());
  EXPECT_EQ(ok("dictation_snapshot")["phase"], "aborted");
  // Without a microphone the start refuses after the checks before it.
  std::filesystem::create_directories(dir_.path() / "data" / "models");
  talvora_test::write_file(dir_.path() / "data" / "models" / "silero-vad-v5.onnx", "not empty");
  EXPECT_EQ(answer_text(call("start_dictation")),
            R"({"kind":"MicSpawn","message":"no microphone device: no default input device"})");
  EXPECT_EQ(ok("dictation_snapshot")["phase"], "idle");
  EXPECT_EQ(error("paste_dictation_text", {{"text", "anything"}}),
            "Only the text of the last dictation can be pasted, and only once.");

  // A result the widget has not delivered yet is in the snapshot, for a page that subscribed late;
  // once delivered it is not.
  EXPECT_EQ(ok("dictation_snapshot")["pending_text"], nullptr);
  {
    auto guard = app_->state().dictation->lock();
    app_->state().dictation->inner().deliverable_text = "first words";
  }
  EXPECT_EQ(ok("dictation_snapshot")["pending_text"], "first words");
  EXPECT_EQ(ok("paste_dictation_text", {{"text", "first words"}}), "clipboard");
  EXPECT_EQ(ok("dictation_snapshot")["pending_text"], nullptr);
}

}  // namespace
