// The exact payload text of every transcription event kind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "app/event_sink.hpp"
#include "app/transcription_events.hpp"
#include "util/json.hpp"

namespace {

namespace app = talvora_offline_lib::app;
namespace ev = talvora_offline_lib::app::event;

TEST(TranscriptionEvents, PayloadTextIsCompactWithAbsentKeysLeftOut) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    app::TranscriptionEvent event;
    std::string text;
  };
  // The cases pin the fine points of the text: a whole percent such as 50 is written 50.0, NaN and
  // infinity become null because JSON has no number for them, and an empty optional drops its key
  // instead of writing null. In the escaped message the control byte becomes a Unicode escape
  // while the UTF-8 dash stays as it is. One raw string needs the j delimiter because its message
  // holds a closing parenthesis followed by a quote, which would end a plain one.
  const std::vector<Case> cases = {
      {ev::Progress{"decode", 50, std::nullopt}, R"({"event":"progress","stage":"decode","percent":50.0})"},
      {ev::Progress{"vad", 12.25, "j1"}, R"({"event":"progress","stage":"vad","percent":12.25,"job_id":"j1"})"},
      {ev::Progress{"x", nan, std::nullopt}, R"({"event":"progress","stage":"x","percent":null})"},
      {ev::Progress{"x", inf, std::nullopt}, R"({"event":"progress","stage":"x","percent":null})"},
      {ev::DownloadProgress{"whisper-small", 100}, R"({"event":"download_progress","model_id":"whisper-small","percent":100.0})"},
      {ev::Log{"info", "enqueued job j1 (/a.wav)", "j1"},
       R"j({"event":"log","level":"info","message":"enqueued job j1 (/a.wav)","job_id":"j1"})j"},
      {ev::Log{"warn", "say \"hi\" \\ now\nnext\x01 \xE2\x80\x94 done", std::nullopt},
       "{\"event\":\"log\",\"level\":\"warn\",\"message\":\"say \\\"hi\\\" \\\\ now\\nnext\\u0001 \xE2\x80\x94 done\"}"},
      {ev::Done{std::nullopt}, R"({"event":"done"})"},
      {ev::Done{"j1"}, R"({"event":"done","job_id":"j1"})"},
      {ev::Cancelled{std::nullopt}, R"({"event":"cancelled"})"},
      {ev::Cancelling{"j1"}, R"({"event":"cancelling","job_id":"j1"})"},
      {ev::Error{"interrupted", "stopped", "j1"},
       R"({"event":"error","code":"interrupted","message":"stopped","job_id":"j1"})"},
      {ev::Exported{"/out/a.srt", std::nullopt}, R"({"event":"exported","path":"/out/a.srt"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::serialize(c.event), c.text);
}

TEST(TranscriptionEvents, RecordingKindsShareTheFormat) {
  using talvora_offline_lib::util::json::to_compact;
  // The levels are floats: 0.1f must print as 0.1, not as the 0.10000000149011612 that widening it
  // to double would give. The empty optional before the flag leaves no key behind.
  EXPECT_EQ(to_compact(app::to_json(app::RecordingTick{"r1", 1500, 0.5f, 0.1f, std::nullopt, false})),
            R"({"event":"recording_tick","recording_id":"r1","elapsed_ms":1500,"mic_level":0.5,"system_level":0.1,"system_audio_stalled":false})");
  // With neither a path nor a byte count, both keys are gone; the stopped recording below carries
  // both.
  EXPECT_EQ(to_compact(app::to_json(app::RecordingStopped{"r1", "cancelled", std::nullopt, std::nullopt})),
            R"({"event":"recording_stopped","recording_id":"r1","outcome":"cancelled"})");
  EXPECT_EQ(to_compact(app::to_json(app::RecordingStopped{"r1", "stopped", "/rec/r1/a.m4a", 42})),
            R"({"event":"recording_stopped","recording_id":"r1","outcome":"stopped","output_path":"/rec/r1/a.m4a","bytes_written":42})");
}

// Throws from each emit, so the test below can show that the exception doesn't reach the caller of
// emit_transcription_event.
class ThrowingSink final : public app::EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override { throw std::runtime_error("no windows"); }
};

TEST(TranscriptionEvents, EmitsUnderTheChannelNameAndSurvivesAFailingSink) {
  app::RecordingEventSink sink;
  app::emit_transcription_event(sink, ev::Cancelled{"j1"});
  auto events = sink.take();
  // Fatal on purpose: the next lines index events[0], which an empty list doesn't have.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "transcription-event");
  EXPECT_EQ(events[0].payload_json, R"({"event":"cancelled","job_id":"j1"})");

  ThrowingSink failing;
  EXPECT_NO_THROW(app::emit_transcription_event(failing, ev::Done{"j1"}));
}

}  // namespace
