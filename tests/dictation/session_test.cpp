// A dictation session end to end over a fed microphone: the real Silero VAD decides when the
// utterance ends, the real base.en transcribes it, and delivery pastes it through the fake desktop.
#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <thread>

#include "dictation/inject.hpp"
#include "dictation/session.hpp"
#include "dictation/transcribe.hpp"
#include "pipeline/decode.hpp"
#include "rig.hpp"
#include "util/process.hpp"
#include "util/runtime/thread_pool.hpp"

namespace dictation_test {
namespace {

bool run_tool(const std::vector<std::string>& argv) {
  tol::util::ProcessCommand cmd;
  cmd.program = argv.at(0);
  cmd.args.assign(argv.begin() + 1, argv.end());
  tol::util::RunOptions options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  auto out = tol::util::run(cmd, options);
  return out && out->status.success();
}

// Speech of `text` as 16 kHz mono samples; empty when espeak-ng or sox is missing.
std::vector<float> speech(const std::filesystem::path& dir, const std::string& text) {
  if (!tol::util::find_program("espeak-ng") || !tol::util::find_program("sox")) return {};
  const auto raw = dir / "espeak.wav", wav = dir / "speech16k.wav";
  if (!run_tool({"espeak-ng", "-v", "en-us", "-s", "140", "-g", "10", "-w", raw.string(), text})) return {};
  if (!run_tool({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", wav.string()})) return {};
  auto audio = tol::pipeline::decode_to_f32(wav);
  return audio ? std::move(audio->samples) : std::vector<float>{};
}

std::vector<float> noise(std::size_t n, float amplitude) {
  std::vector<float> out(n);
  std::uint32_t x = 12345;
  for (auto& s : out) {
    x = x * 1664525u + 1013904223u;
    s = amplitude * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f);
  }
  return out;
}

class Session : public Rig {
 protected:
  void start(std::optional<std::int32_t> target = std::nullopt) {
    auto started = dict::start_dictation_session(manager_, target);
    ASSERT_TRUE(started) << started.error().text();
  }
};

TEST_F(Session, SpokenUtteranceEndsOnSilenceIsTranscribedAndPastedOnceWithTheClipboardRestored) {
  place_vad();
  place_whisper();
  const auto words = speech(dir_.path(), "please send the report today");
  if (words.empty()) GTEST_SKIP() << "espeak-ng and sox are needed for the utterance";
  io_.focus->frontmost = 4242;
  io_.focus->running = {4242};

  start(4242);
  EXPECT_EQ(phase(), dict::DictationPhase::starting);
  mic_.speak(std::vector<float>(8000, 0.0f));  // the device's first, digitally silent buffers
  mic_.speak(words);
  mic_.speak(noise(16000 * 2, 0.0005f));  // the trailing silence ends the utterance

  // Recognition of a debug build on a shared machine takes its time.
  ASSERT_TRUE(eventually([&] { return !events_named("dictation-event").empty(); }, std::chrono::minutes(8)));
  const Json result = events_named("dictation-event").at(0);
  ASSERT_EQ(result["event"], "result") << result.dump();
  // The synthetic voice costs base.en a word now and then ("send" heard as "end", "the" as "a"):
  // one substitution is allowed, the rest must be the spoken words in order.
  const auto heard = talvora_test::words_of(result["text"].get<std::string>());
  const std::vector<std::string> spoken = {"please", "send", "the", "report", "today"};
  ASSERT_EQ(heard.size(), spoken.size()) << result.dump();
  std::size_t same = 0;
  for (std::size_t i = 0; i < spoken.size(); ++i) same += heard[i] == spoken[i];
  EXPECT_GE(same, 4u) << result.dump();
  EXPECT_EQ(result["language"], "en");
  EXPECT_FALSE(result["words"].empty());
  EXPECT_EQ(phase(), dict::DictationPhase::idle);
  EXPECT_TRUE(mic_.stop->load());

  // The widget followed the phases: starting, listening, recording, inferring, idle.
  std::vector<std::string> phases;
  for (const auto& e : events_named("dictation-state-changed")) phases.push_back(e["phase"]);
  EXPECT_EQ(phases, (std::vector<std::string>{"starting", "listening", "recording", "inferring", "idle"}));
  EXPECT_FALSE(events_named("dictation-level").empty());
  with_record([&](dict::DictationInner&) {
    EXPECT_EQ(widget_->calls.front(), "show");
    EXPECT_EQ(widget_->calls.back(), "hide");
  });

  // Auto-paste: the target is brought back, Ctrl+V typed, and the earlier text put back only after
  // the target took ours.
  dict::DictationConfig config;
  config.paste_mode = dict::PasteMode::auto_paste;
  with_record([&](dict::DictationInner& g) { g.config = config; });
  io_.clipboard->text = "earlier text";
  std::string pasted;
  io_.keys->on_paste = [&] { pasted = io_.clipboard->request().value_or(""); };
  const std::string text = result["text"];
  auto answer = dict::paste_dictation_text(*manager_, text);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "auto_pasted");
  EXPECT_EQ(pasted, text);
  EXPECT_EQ(io_.focus->activated, (std::vector<std::int32_t>{4242}));
  EXPECT_EQ(io_.clipboard->text, "earlier text");

  // The same text again, or another one, is not pasted.
  EXPECT_EQ(dict::paste_dictation_text(*manager_, text).error(),
            "Only the text of the last dictation can be pasted, and only once.");
  EXPECT_EQ(io_.keys->pastes, 1);
}

TEST_F(Session, TheEarlierClipboardComesBackOnlyAfterTheTargetTookTheDictatedText) {
  // A clipboard manager takes every new text at once, and one that polls asks again after the
  // keystroke: only a request of the focused application counts. `target_asks`: a text field that
  // pastes; a terminal ignores Ctrl+V.
  struct Case {
    const char* label;
    bool target_asks;
    bool manager_polls;
    dict::Delivery delivery;
    std::vector<std::string> writes;
    const char* left;
  };
  constexpr std::uint64_t kManagerWindow = 0x600001;
  io_.clipboard->on_write = [&] { (void)io_.clipboard->request(kManagerWindow); };
  for (const Case& c : {Case{"text field", true, true, dict::Delivery::auto_pasted, {"dictated", "abc"}, "abc"},
                        Case{"terminal", false, false, dict::Delivery::left_on_clipboard, {"dictated"}, "dictated"},
                        Case{"terminal beside a polling clipboard manager",
                             false,
                             true,
                             dict::Delivery::left_on_clipboard,
                             {"dictated"},
                             "dictated"}}) {
    SCOPED_TRACE(c.label);
    io_.clipboard->text = "abc";
    io_.clipboard->writes.clear();
    io_.clipboard->waits.clear();
    io_.keys->on_paste = [&] {
      if (c.manager_polls) (void)io_.clipboard->request(kManagerWindow);
      if (c.target_asks) (void)io_.clipboard->request();
    };
    auto done = dict::inject_text(*services_->io, {"dictated", std::nullopt, true});
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(*done, c.delivery);
    EXPECT_EQ(io_.clipboard->writes, c.writes);
    EXPECT_EQ(io_.clipboard->text, c.left);
    EXPECT_EQ(io_.clipboard->waits, (std::vector<std::chrono::milliseconds>{dict::kRestoreLimit}));
  }
  io_.clipboard->on_write = nullptr;
  io_.keys->on_paste = nullptr;

  // A session the keystroke cannot reach (Wayland): nothing is typed, the text waits on the clipboard.
  io_.keys->unreachable = "on Wayland typed paste does not reach other programs";
  const int typed = io_.keys->pastes;
  auto done = dict::inject_text(*services_->io, {"for wayland", std::nullopt, true});
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, dict::Delivery::left_on_clipboard);
  EXPECT_EQ(io_.keys->pastes, typed);
  EXPECT_EQ(io_.clipboard->text, "for wayland");
  io_.keys->unreachable.reset();

  // Refusals leave the clipboard alone; clipboard-only never types.
  io_.keys->is_trusted = false;
  EXPECT_EQ(dict::inject_text(*services_->io, {"dictated", std::nullopt, true}).error().text().find("Accessibility"), 0u);
  EXPECT_EQ(dict::inject_text(*services_->io, {"", std::nullopt, false}).error().text(),
            "refusing to inject empty text");
  auto copied = dict::inject_text(*services_->io, {"only copied", std::nullopt, false});
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, dict::Delivery::clipboard);
  EXPECT_EQ(io_.clipboard->text, "only copied");
  EXPECT_EQ(io_.keys->pastes, typed);
}

// A delivery that fails keeps the text deliverable, so the widget's Retry pastes it; once
// delivered, or once a new dictation has started, it is refused.
TEST_F(Session, RetryDeliversTheTextAFailedPasteKept) {
  dict::DictationConfig config;
  config.paste_mode = dict::PasteMode::auto_paste;
  with_record([&](dict::DictationInner& g) { g.config = config; });
  io_.keys->on_paste = [&] { (void)io_.clipboard->request(); };
  const std::string refused = "Only the text of the last dictation can be pasted, and only once.";
  struct Failure {
    const char* label;
    std::function<void(bool)> set;  // true: fail from now on
  };
  const std::vector<Failure> failures = {
      {"clipboard", [&](bool on) { io_.clipboard->write_error = on ? "selection could not be owned" : ""; }},
      {"keystroke", [&](bool on) { io_.keys->error = on ? "keycode v event failed" : ""; }},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.label);
    const std::string text = std::string("words for ") + f.label;
    with_record([&](dict::DictationInner& g) { g.deliverable_text = text; });
    f.set(true);
    EXPECT_FALSE(dict::paste_dictation_text(*manager_, text));
    f.set(false);
    auto retried = dict::paste_dictation_text(*manager_, text);
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(*retried, "auto_pasted");
    EXPECT_EQ(dict::paste_dictation_text(*manager_, text).error(), refused);
  }

  // A paste nobody confirmed is not done: the text waits on the clipboard and Retry may type it.
  with_record([&](dict::DictationInner& g) { g.deliverable_text = "words for a terminal"; });
  io_.keys->on_paste = nullptr;
  auto unconfirmed = dict::paste_dictation_text(*manager_, "words for a terminal");
  ASSERT_TRUE(unconfirmed) << unconfirmed.error();
  EXPECT_EQ(*unconfirmed, "left_on_clipboard");
  io_.keys->on_paste = [&] { (void)io_.clipboard->request(); };
  auto confirmed = dict::paste_dictation_text(*manager_, "words for a terminal");
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(*confirmed, "auto_pasted");

  // A failure after a new dictation began gives nothing back: only that one's text may go.
  with_record([&](dict::DictationInner& g) { g.deliverable_text = "older words"; });
  io_.keys->error = "keycode v event failed";
  io_.keys->on_paste = nullptr;
  io_.clipboard->on_write = [&] {
    with_record([&](dict::DictationInner& g) { g.generation += 1; });
  };
  EXPECT_FALSE(dict::paste_dictation_text(*manager_, "older words"));
  io_.clipboard->on_write = nullptr;
  io_.keys->error.clear();
  EXPECT_EQ(dict::paste_dictation_text(*manager_, "older words").error(), refused);
}

TEST_F(Session, PastedTextLosesControlCharactersButKeepsLineFeedsAndTabs) {
  EXPECT_EQ(dict::without_control_characters("a\x1b[31mb\r\n\tc\x7f" "\xc2\x9b" "d é"), "a[31mb\n\tcd é");
  with_record([&](dict::DictationInner& g) { g.deliverable_text = "line\x07 one\nline two"; });
  auto answer = dict::paste_dictation_text(*manager_, "line\x07 one\nline two");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer.value(), "clipboard");
  EXPECT_EQ(io_.clipboard->text, "line one\nline two");
  EXPECT_EQ(dict::paste_dictation_text(*manager_, "rm -rf ~\n").error(),
            "Only the text of the last dictation can be pasted, and only once.");
}

TEST_F(Session, QuietSilenceEndsWithTheNoSpeechHintAndStopsTheMicrophone) {
  place_vad();
  start();
  mic_.speak(noise(16000 * 9, 0.01f));
  ASSERT_TRUE(eventually([&] { return !events_named("dictation-event").empty(); }));
  EXPECT_EQ(phase(), dict::DictationPhase::aborted);
  const auto errors = events_named("dictation-event");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["title"], "Didn't hear any speech");
  EXPECT_EQ(errors[0]["message"], "Mic is very quiet: raise Input volume in Sound settings");
  EXPECT_TRUE(mic_.stop->load());
  EXPECT_EQ(services_->mic_owner->owner(), tol::capture::MicOwner::Owner::none);
}

// The listening loop waits on the microphone for as long as the session lasts: it runs on a thread
// of its own, never on a fixed pool, whose threads quick work shares.
TEST_F(Session, TheListeningLoopRunsOffTheFixedPools) {
  place_vad();
  const auto on_pool = std::make_shared<std::atomic<int>>(-1);
  open_mic_ = [this, on_pool]() -> tol::Result<dict::OpenedMic> {
    dict::OpenedMic opened = mic_.open();
    opened.next = [next = std::move(opened.next), on_pool](const tol::util::runtime::CancellationToken& cancel,
                                                           tol::util::runtime::Deadline deadline) {
      int unseen = -1;
      on_pool->compare_exchange_strong(unseen, tol::util::runtime::on_fixed_pool_thread() ? 1 : 0);
      return next(cancel, deadline);
    };
    return opened;
  };
  start();
  ASSERT_TRUE(eventually([&] { return on_pool->load() >= 0; }));
  EXPECT_EQ(on_pool->load(), 0) << "the listening loop ran on a thread of a fixed pool";
  dict::dictation_manager_cancel(*manager_);
}

// Digital silence is measured in audio, not in time spent waiting: a loop held up for longer than
// the silence limit (a slow start on a busy machine) still hears the sound queued behind the
// device's first silent buffers, while five seconds of nothing but zeros is a microphone that gives
// no sound.
TEST_F(Session, SoundQueuedBehindAHeldUpStartIsHeard) {
  place_vad();
  start();
  {
    auto held = manager_->lock();
    mic_.speak(std::vector<float>(8000, 0.0f));
    mic_.speak(noise(16000, 0.05f));
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  }
  ASSERT_TRUE(eventually([&] { return phase() != dict::DictationPhase::starting; }));
  EXPECT_EQ(phase(), dict::DictationPhase::listening);
  EXPECT_TRUE(events_named("dictation-event").empty());
  dict::dictation_manager_cancel(*manager_);
}

TEST_F(Session, OnlyZerosFromTheMicrophoneIsNoSound) {
  place_vad();
  start();
  mic_.speak(std::vector<float>(16000 * 6, 0.0f));
  ASSERT_TRUE(eventually([&] { return !events_named("dictation-event").empty(); }));
  EXPECT_EQ(events_named("dictation-event").at(0)["title"], "No sound from the microphone");
  EXPECT_EQ(phase(), dict::DictationPhase::aborted);
}

TEST_F(Session, StartRefusalsComeInOrderAndLeaveTheRecordAsItWas) {
  // No VAD model (an empty file counts as missing).
  std::filesystem::create_directories(dir_.path() / "models");
  talvora_test::write_file(dir_.path() / "models" / "silero-vad-v5.onnx", "");
  auto missing = dict::start_dictation_session(manager_, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(tol::dictation::to_json(missing.error()).dump(),
            Json({{"kind", "VadMissing"},
                  {"message", "silero-vad not downloaded (expected at " +
                                  (dir_.path() / "models" / "silero-vad-v5.onnx").string() + ")"}})
                .dump());
  EXPECT_EQ(phase(), dict::DictationPhase::idle);
  std::filesystem::remove(dir_.path() / "models" / "silero-vad-v5.onnx");
  place_vad();

  // A recording holds the microphone.
  ASSERT_TRUE(services_->mic_owner->try_claim(tol::capture::MicOwner::Owner::recording));
  EXPECT_EQ(tol::dictation::to_json(dict::start_dictation_session(manager_, std::nullopt).error()).dump(),
            R"({"kind":"MicBusy"})");
  services_->mic_owner->release(tol::capture::MicOwner::Owner::recording);

  // The microphone fails to open: MicSpawn, phase back to idle without a context.
  open_mic_ = []() -> tol::Result<dict::OpenedMic> { return tol::err("mic thread init timeout"); };
  auto failed = dict::start_dictation_session(manager_, 7);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "mic capture failed: mic thread init timeout");
  with_record([&](dict::DictationInner& g) {
    EXPECT_EQ(g.phase, dict::DictationPhase::idle);
    EXPECT_FALSE(g.session_ctx);
    EXPECT_FALSE(g.started_at);
  });
  EXPECT_EQ(services_->mic_owner->owner(), tol::capture::MicOwner::Owner::none);

  // A session already running.
  open_mic_ = nullptr;
  start();
  EXPECT_EQ(tol::dictation::to_json(dict::start_dictation_session(manager_, std::nullopt).error()).dump(),
            R"({"kind":"AlreadyActive"})");
  dict::dictation_manager_cancel(*manager_);
}

TEST_F(Session, MicrophoneFailureReportedAfterANewerSessionStartedLeavesThatSessionAlone) {
  place_vad();
  std::promise<void> release_first;
  auto first_may_answer = release_first.get_future().share();
  std::atomic<int> opens{0};
  open_mic_ = [&]() -> tol::Result<dict::OpenedMic> {
    if (opens++ == 0) {
      first_may_answer.wait();
      return tol::err("mic thread init timeout");
    }
    return mic_.open();
  };
  auto first = std::async(std::launch::async, [&] { return dict::start_dictation_session(manager_, 1); });
  ASSERT_TRUE(eventually([&] { return opens.load() == 1; }));
  dict::dictation_manager_cancel(*manager_);  // the user gives up while the microphone opens ...
  start(2);                                   // ... and starts again
  const std::uint64_t newer = with_record([](dict::DictationInner& g) { return g.generation; });

  release_first.set_value();
  EXPECT_FALSE(first.get());
  with_record([&](dict::DictationInner& g) {
    EXPECT_EQ(g.generation, newer);
    EXPECT_EQ(g.phase, dict::DictationPhase::starting);
    ASSERT_TRUE(g.session_ctx);
    EXPECT_EQ(g.session_ctx->target_app, 2);
    EXPECT_TRUE(g.mic_stop);
  });
  EXPECT_EQ(services_->mic_owner->owner(), tol::capture::MicOwner::Owner::dictation);
  dict::dictation_manager_cancel(*manager_);
  EXPECT_EQ(services_->mic_owner->owner(), tol::capture::MicOwner::Owner::none);
}

TEST_F(Session, StopAndCancelByPhase) {
  // Stop with nothing running, and while the microphone still opens.
  EXPECT_EQ(dict::to_json(dict::dictation_manager_stop(manager_).error()).dump(), R"({"kind":"NotActive"})");
  place_vad();
  start();
  auto stopped = dict::dictation_manager_stop(manager_);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(dict::to_json(stopped.error()).dump(),
            R"({"kind":"TooShort","message":{"total_speech_ms":0,"min_speech_ms":300}})");
  const auto hint = events_named("dictation-event").back();
  EXPECT_EQ(hint["title"], "Stopped before the mic was ready");
  EXPECT_EQ(hint["message"], "Wait for \u201cListening\u201d, then talk");
  EXPECT_EQ(phase(), dict::DictationPhase::aborted);

  // Cancel while inferring: the phase is aborted at once and the result never arrives.
  with_record([&](dict::DictationInner& g) {
    g.phase = dict::DictationPhase::inferring;
    EXPECT_TRUE(g.session_ctx);
  });
  EXPECT_EQ(dict::to_json(dict::dictation_manager_stop(manager_).error()).dump(), R"({"kind":"AlreadyActive"})");
  dict::dictation_manager_cancel(*manager_);
  with_record([&](dict::DictationInner& g) {
    EXPECT_EQ(g.phase, dict::DictationPhase::aborted);
    EXPECT_TRUE(g.cancelled);
    EXPECT_TRUE(g.session_ctx);  // the running transcription still finds its session
  });
  // Cancel while idle: aborted and reset; a second cancel changes nothing visible.
  dict::dictation_manager_cancel(*manager_);
  const auto count = events_->events().size();
  dict::dictation_manager_cancel(*manager_);
  EXPECT_EQ(events_->events().size(), count);
  with_record([&](dict::DictationInner& g) { EXPECT_FALSE(g.session_ctx); });
}

TEST(DictationMeter, LevelAndVadGain) {
  EXPECT_NEAR(dict::level_of(std::vector<float>(512, 0.1f)), 0.8f, 1e-5);
  EXPECT_EQ(dict::level_of(std::vector<float>(512, 0.0009f)), 0.0f);
  EXPECT_EQ(dict::level_of(std::vector<float>(512, 0.4f)), 1.0f);
  EXPECT_EQ(dict::level_of({}), 0.0f);
  EXPECT_NEAR(dict::vad_gain(0.1f), 7.0f, 1e-5);
  EXPECT_EQ(dict::vad_gain(0.01f), 30.0f);
  EXPECT_EQ(dict::vad_gain(0.3f), 1.0f);
  EXPECT_EQ(dict::vad_gain(0.000001f), 1.0f);
}

}  // namespace
}  // namespace dictation_test
