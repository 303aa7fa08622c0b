// The decisions of dictation: the configuration's reading rules, the phase change and its widget
// and Esc side effects, the trigger table, and the reduction of raw keys to Fn events.
#include "app/background_tasks.hpp"
#include "dictation/records.hpp"
#include "dictation/shortcuts.hpp"
#include "rig.hpp"
#include "util/json.hpp"

namespace dictation_test {
namespace {

using dict::DictationPhase;
using tol::platform::RawKey;

// Both TRY steps leave through the same failed Result, so a JSON parse error and a decoding error
// reach the tests as one kind of error text. Decoding writes over a default-built config, so a
// field the JSON may omit can keep its default.
tol::Result<dict::DictationConfig> read_config(std::string_view text) {
  auto value = TRY(tol::util::json::parse(text));
  dict::DictationConfig config;
  TRY(decode_json(value, config));
  return config;
}

TEST(DictationConfigRecord, ReadingRules) {
  auto ptt = read_config(R"({"mode":"push_to_talk","silence_to_end_ms":800})");
  ASSERT_TRUE(ptt) << ptt.error();
  // The input names two fields and the output has four: the omitted paste_mode and trigger come
  // back as clipboard_only and shortcut. Comparing the whole dump also pins the field order.
  EXPECT_EQ(dict::to_json(*ptt).dump(),
            R"({"mode":"push_to_talk","silence_to_end_ms":800,"paste_mode":"clipboard_only","trigger":"shortcut"})");
  struct Refused {
    const char* json;
    const char* starts;
  };
  // Each text breaks one rule. A repeated key is refused even when both values agree, so it must
  // not be merged before decoding. A negative integer counts as an invalid value, a fraction as an
  // invalid type.
  for (const Refused& r : {
           Refused{R"({"silence_to_end_ms":800})", "missing field `mode`"},
           Refused{R"({"mode":"tap"})", "missing field `silence_to_end_ms`"},
           Refused{R"({"mode":"hold","silence_to_end_ms":800})", "unknown variant `hold`"},
           Refused{R"({"mode":"tap","mode":"tap","silence_to_end_ms":800})", "duplicate field `mode`"},
           Refused{R"({"mode":"tap","silence_to_end_ms":-1})", "invalid value"},
           Refused{R"({"mode":"tap","silence_to_end_ms":1.5})", "invalid type"},
       }) {
    auto got = read_config(r.json);
    ASSERT_FALSE(got) << r.json;
    EXPECT_TRUE(got.error().starts_with(r.starts)) << r.json << " -> " << got.error();
  }
  // The pause is held within 500 to 3000 ms: 0 and 100 rise to 500, 10000 falls to 3000, and both
  // limits and 1200 pass unchanged.
  for (auto [in, out] : {std::pair{0, 500}, {100, 500}, {500, 500}, {1200, 1200}, {3000, 3000}, {10000, 3000}}) {
    dict::DictationConfig c;
    c.silence_to_end_ms = static_cast<std::uint64_t>(in);
    EXPECT_EQ(dict::clamped(c).silence_to_end_ms, static_cast<std::uint64_t>(out));
  }
  // A default config already holds a pause inside the clamped range. This text uses variant names
  // such as ClipboardOnly, not the JSON spelling clipboard_only.
  EXPECT_EQ(dict::debug_text({}),
            "DictationConfig { mode: Tap, silence_to_end_ms: 1500, paste_mode: ClipboardOnly, trigger: Shortcut }");
}

class Phases : public Rig {};

TEST_F(Phases, PhaseChangesShowTheWidgetRegisterEscAndEmitOnlyOnChange) {
  // The Esc updates run as background tasks, so the test can tell when every one has run.
  services_->tasks = std::make_shared<tol::app::BackgroundTasks>(tol::util::runtime::CancellationToken{});
  const auto tasks_done = [&] { return services_->tasks->running_tasks() == 0; };
  // Before any session: silent.
  with_record([](dict::DictationInner& g) { dict::emit_dictation_state(g, DictationPhase::aborted); });
  // Without a session context the change to aborted emits no event at all.
  EXPECT_TRUE(events_->events().empty());

  with_record([&](dict::DictationInner& g) {
    // Setting the session context is what makes the calls below visible, unlike the silent one
    // above.
    g.session_ctx = dict::DictationSessionCtx{services_, std::nullopt, services_->stt, 1};
    dict::emit_dictation_state(g, DictationPhase::starting);
    dict::emit_dictation_state(g, DictationPhase::starting);  // no change: nothing
  });
  // The count is asserted first because the next line indexes the list, which must not be empty.
  ASSERT_EQ(events_named("dictation-state-changed").size(), 1u);
  EXPECT_EQ(events_named("dictation-state-changed")[0]["phase"], "starting");
  // Polled, since the registration is done by a background task and may come after the emit has
  // returned.
  EXPECT_TRUE(eventually([&] { return io_.shortcuts->holds("Escape"); }));

  // Show, hide, show in quick succession leaves Esc registered; the widget follows each.
  with_record([&](dict::DictationInner& g) {
    // The two changes follow each other at once, so the removal of Esc and its new registration
    // can be pending together; the later one has to win.
    dict::emit_dictation_state(g, DictationPhase::idle);
    dict::emit_dictation_state(g, DictationPhase::listening);
  });
  // Escape was already held before these changes, so polling for it would pass at once and miss a
  // late removal. Only when no task is left does the check below mean anything.
  ASSERT_TRUE(eventually(tasks_done));
  EXPECT_TRUE(io_.shortcuts->holds("Escape"));
  with_record([&](dict::DictationInner& g) {
    dict::emit_dictation_state(g, DictationPhase::aborted);
    // The repeated starting added no call: starting shows, idle hides, listening shows, aborted
    // hides. The check follows the emit directly, so the widget has to be updated within the call,
    // not by a task.
    EXPECT_EQ(widget_->calls, (std::vector<std::string>{"show", "hide", "show", "hide"}));
  });
  EXPECT_TRUE(eventually([&] { return !io_.shortcuts->holds("Escape"); }));

  // Esc pressed while registered cancels whatever runs.
  with_record([&](dict::DictationInner& g) { dict::emit_dictation_state(g, DictationPhase::recording); });
  ASSERT_TRUE(eventually([&] { return io_.shortcuts->holds("Escape"); }));
  // The handler keeps only a weak pointer, so it does not hold the manager alive for as long as it
  // is installed. Once the manager is gone, a press does nothing.
  services_->io->shortcuts->set_handler(
      [w = std::weak_ptr(manager_)](const tol::platform::Shortcut& s, bool pressed) {
        if (auto m = w.lock()) dict::on_dictation_shortcut(m, s, pressed);
      });
  ASSERT_TRUE(io_.shortcuts->fire(dict::kEscShortcut, true));
  EXPECT_TRUE(eventually([&] { return phase() == DictationPhase::aborted; }));
}

TEST_F(Phases, SnapshotCountsSpeechAndTheStagedBuffer) {
  with_record([](dict::DictationInner& g) {
    // 3 speech frames give 96 ms, so a frame counts as 32 ms. The 960,000 staged samples give 60.0
    // s, so 16,000 count as one second, and at that length the buffer reports full. Elapsed time
    // stays 0 because no session has started.
    g.speech_frames = 3;
    g.samples.assign(960'000, 0.0f);
    const auto s = dict::snapshot_of(g);
    EXPECT_EQ(s.elapsed_ms, 0u);
    EXPECT_EQ(s.total_speech_ms, 96u);
    EXPECT_TRUE(s.buffer_full);
    EXPECT_EQ(dict::to_json(s).dump(),
              R"({"phase":"idle","elapsed_ms":0,"total_speech_ms":96,"buffer_duration_s":60.0,"buffer_full":true})");
  });
}

// Every row of the trigger table. Starting sessions fail here on purpose (no VAD model): the row
// is then told by the start's refusal text.
TEST_F(Phases, TriggerDecisionsByModeGestureAndPhase) {
  struct Row {
    dict::DictationMode mode;
    bool pressed;
    DictationPhase phase;
    std::string outcome;
  };
  // The refusal names the full path where the model is expected, so the text is built from this
  // test's own directory.
  const std::string start_attempt =
      "Silero VAD model not available: silero-vad not downloaded (expected at " +
      (dir_.path() / "models" / "silero-vad-v5.onnx").string() + ")";
  // The rows set a phase but capture no speech, so a stop that is really attempted ends in this
  // refusal. That tells it apart from an ignored trigger.
  const std::string stop_attempt = "not enough speech captured (0 ms < 300 ms minimum)";
  using M = dict::DictationMode;
  using P = DictationPhase;
  // In tap mode a press starts from idle or aborted and stops while listening, and a release does
  // nothing. In push-to-talk a press starts and the release stops, even when the session is still
  // starting. Neither mode acts while inferring.
  const std::vector<Row> rows = {
      {M::tap, true, P::idle, start_attempt},
      {M::tap, true, P::aborted, start_attempt},
      {M::tap, true, P::listening, stop_attempt},
      {M::tap, true, P::inferring, "ignored"},
      {M::tap, false, P::recording, "release-ignored (tap)"},
      {M::tap, false, P::idle, "release-ignored (tap)"},
      {M::push_to_talk, true, P::idle, start_attempt},
      {M::push_to_talk, true, P::recording, "ignored"},
      {M::push_to_talk, true, P::inferring, "ignored"},
      {M::push_to_talk, false, P::starting, stop_attempt},
      {M::push_to_talk, false, P::idle, "ignored"},
      {M::push_to_talk, false, P::inferring, "ignored"},
  };
  for (const Row& row : rows) {
    // Mode, phase and session are set again for each row, because an attempted stop or start in
    // one row can change the state the next one would begin from.
    with_record([&](dict::DictationInner& g) {
      g.config.mode = row.mode;
      g.phase = row.phase;
      g.session_ctx.reset();
    });
    EXPECT_EQ(dict::handle_dictation_trigger(manager_, row.pressed), row.outcome)
        << dict::mode_log_name(row.mode) << " pressed=" << row.pressed << " " << dict::phase_name(row.phase);
  }
}

// A press that cannot start a dictation says why in the widget; the widget's own session needs no
// word about a start refused because it is already under way.
TEST_F(Phases, ARefusedStartFromTheShortcutIsShownInTheWidget) {
  // The detector model is missing here too, yet the refusal below names the microphone, so the
  // claim on the microphone is checked before the model.
  ASSERT_TRUE(services_->mic_owner->try_claim(tol::capture::MicOwner::Owner::recording));
  EXPECT_EQ(dict::handle_dictation_trigger(manager_, true), "mic is already in use by an active recording");
  services_->mic_owner->release(tol::capture::MicOwner::Owner::recording);
  // No speech detector: the start is refused for it, with its own text.
  EXPECT_EQ(dict::handle_dictation_trigger(manager_, true).rfind("Silero VAD model not available: ", 0), 0u);
  // That this claim succeeds also shows that the start refused just above did not keep the
  // microphone.
  ASSERT_TRUE(services_->mic_owner->try_claim(tol::capture::MicOwner::Owner::dictation));
  EXPECT_EQ(dict::handle_dictation_trigger(manager_, true), "dictation already active");
  services_->mic_owner->release(tol::capture::MicOwner::Owner::dictation);

  const auto shown = events_named("dictation-event");
  // Three starts were refused but only two events are shown: the one refused because dictation
  // holds the microphone stays out of the widget.
  ASSERT_EQ(shown.size(), 2u);
  // The widget gets its own wording here, not the refusal text the trigger returned.
  EXPECT_EQ(shown[0].dump(),
            R"({"event":"error","title":"Recording in progress","message":"Dictation can start once the recording has stopped"})");
  EXPECT_EQ(shown[1]["title"], "Dictation didn't start");
  EXPECT_EQ(shown[1]["message"].get<std::string>().rfind("Silero VAD model not available: ", 0), 0u);
}

TEST_F(Phases, FnEventsByMode) {
  // Tap: only a clean release acts, as one press.
  with_record([](dict::DictationInner& g) { g.phase = DictationPhase::recording; });
  dict::handle_fn_key_event(manager_, dict::FnKeyEvent::Down);
  dict::handle_fn_key_event(manager_, dict::FnKeyEvent::OtherKey);
  EXPECT_EQ(phase(), DictationPhase::recording);
  // Up still acts although OtherKey came before it: this handler does not remember a spoiled
  // press. Dropping the Up of such a press is the work of FnKeyReducer, tested below.
  dict::handle_fn_key_event(manager_, dict::FnKeyEvent::Up);
  EXPECT_EQ(phase(), DictationPhase::aborted);  // stopped with too little speech

  // Push-to-talk: another key while capturing cancels.
  with_record([](dict::DictationInner& g) {
    g.config.mode = dict::DictationMode::push_to_talk;
    g.phase = DictationPhase::listening;
  });
  // Unlike in tap mode above, the other key acts at once, without waiting for the release, and the
  // session context must be empty afterwards.
  dict::handle_fn_key_event(manager_, dict::FnKeyEvent::OtherKey);
  with_record([](dict::DictationInner& g) {
    EXPECT_EQ(g.phase, DictationPhase::aborted);
    EXPECT_FALSE(g.session_ctx);
  });
}

TEST(FnKeyReduction, RightCtrlAloneAndSpoiledPresses) {
  using E = dict::FnKeyEvent;
  struct Case {
    const char* name;
    std::vector<RawKey> keys;
    std::vector<E> events;
  };
  // A press gives Down at once, and its release gives Up only if nothing else was pressed
  // meanwhile. The first other key, button or modifier gives one OtherKey; a second key adds
  // nothing, and neither does the release. With a modifier already held, the whole press gives no
  // event.
  const std::vector<Case> cases = {
      {"clean tap", {RawKey::right_ctrl_down, RawKey::right_ctrl_up}, {E::Down, E::Up}},
      {"with a key", {RawKey::right_ctrl_down, RawKey::key_down, RawKey::key_down, RawKey::right_ctrl_up},
       {E::Down, E::OtherKey}},
      {"with a button", {RawKey::right_ctrl_down, RawKey::button_down, RawKey::right_ctrl_up}, {E::Down, E::OtherKey}},
      {"modifier during", {RawKey::right_ctrl_down, RawKey::modifier_down, RawKey::right_ctrl_up},
       {E::Down, E::OtherKey}},
      {"modifier held before", {RawKey::modifier_down, RawKey::right_ctrl_down, RawKey::right_ctrl_up}, {}},
      {"repeated down", {RawKey::right_ctrl_down, RawKey::right_ctrl_down, RawKey::right_ctrl_up}, {E::Down, E::Up}},
      {"up without down", {RawKey::right_ctrl_up}, {}},
      {"modifier released first",
       {RawKey::modifier_down, RawKey::modifier_up, RawKey::right_ctrl_down, RawKey::right_ctrl_up},
       {E::Down, E::Up}},
  };
  for (const Case& c : cases) {
    // The reducer remembers held keys between feeds, so each case needs a fresh one.
    dict::FnKeyReducer reducer;
    std::vector<E> got;
    for (RawKey k : c.keys)
      if (auto e = reducer.feed({k, 50})) got.push_back(*e);
    EXPECT_EQ(got, c.events) << c.name;
  }
}

TEST_F(Phases, FnListenerSendsOnlyWhileEnabled) {
  auto channel = std::make_shared<dict::FnEventChannel>(16);
  services_->fn_key->offer_sender(channel);
  // The events read from the first channel below prove that this offer did not replace it.
  services_->fn_key->offer_sender(std::make_shared<dict::FnEventChannel>(16));  // a second offer is dropped
  // The result is the state after the call, so false here means switched off, not failed.
  EXPECT_FALSE(services_->fn_key->set_fn_key_enabled(false));
  EXPECT_EQ(io_.raw_keys->starts, 0);  // switching off never starts the watch
  EXPECT_TRUE(services_->fn_key->set_fn_key_enabled(true));
  io_.raw_keys->send(RawKey::right_ctrl_down);
  io_.raw_keys->send(RawKey::right_ctrl_up);
  // Read without waiting: the fake watch has to deliver within send().
  EXPECT_EQ(channel->try_recv(), dict::FnKeyEvent::Down);
  EXPECT_EQ(channel->try_recv(), dict::FnKeyEvent::Up);
  EXPECT_FALSE(services_->fn_key->set_fn_key_enabled(false));
  io_.raw_keys->send(RawKey::right_ctrl_down);
  // Both earlier events were taken out above, so anything found here would have come from the key
  // sent after switching off.
  EXPECT_FALSE(channel->try_recv());
}

// The keyboard watch runs for the rest of the process and outlives the listener it feeds: keys
// pressed after the listener is gone (the application shutting down) reach nothing.
TEST_F(Phases, KeysAfterTheFnListenerIsGoneReachNothing) {
  // The test makes its own listener, so that it can drop the last reference to it further down.
  auto listener = std::make_shared<dict::FnKeyListener>(io_.raw_keys);
  auto channel = std::make_shared<dict::FnEventChannel>(16);
  listener->offer_sender(channel);
  ASSERT_TRUE(listener->set_fn_key_enabled(true));
  io_.raw_keys->send(RawKey::right_ctrl_down);
  // Proves that the path from watch to channel works, and empties the channel for the final check.
  EXPECT_EQ(channel->try_recv(), dict::FnKeyEvent::Down);
  // The listener goes while Right Ctrl is still down, so the release sent next would have given an
  // Up. The test still holds the channel and can see that nothing arrives.
  listener.reset();
  io_.raw_keys->send(RawKey::right_ctrl_up);
  io_.raw_keys->send(RawKey::right_ctrl_down);
  EXPECT_FALSE(channel->try_recv());
}

}  // namespace
}  // namespace dictation_test
