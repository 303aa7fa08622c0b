// The far side of a meeting: the remote track, speaker keys from the turns, the labelling step around
// the diarizer and the merge of neighbouring segments.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "app/event_sink.hpp"
#include "jobs/queue.hpp"
#include "pipeline/diarization/inline.hpp"
#include "pipeline/meeting_remote.hpp"
#include "pipeline/stt/stt_state.hpp"

namespace db = talvora_offline_lib::db;
namespace pipeline = talvora_offline_lib::pipeline;
namespace stt = talvora_offline_lib::pipeline::stt;
namespace app = talvora_offline_lib::app;
namespace jobs = talvora_offline_lib::jobs;
using pipeline::SpeakerTurn;
using talvora_offline_lib::Result;

namespace {

// Checks how a meeting's far side gets its speaker keys, from cutting remote clips out of the
// recording to merging the labelled segments. The first three tests feed plain values to the
// helpers for joining clips, choosing a key and merging neighbours. The fixture tests then run the
// whole labelling step, with a lambda or stubbed backend in place of a real diarizer. Turn times
// count along the joined remote track, not the recording, so expected keys follow from clip
// positions on that track. Segments made here without a key get SPEAKER_ME when local and stay
// blank when remote, for the step to fill.
db::Segment seg(std::string source, double start, double end, std::string text = "x", std::string key = "") {
  db::Segment s;
  s.source = std::move(source);
  s.speaker_key = key.empty() && s.source == "local" ? "SPEAKER_ME" : std::move(key);
  s.text = std::move(text);
  s.words.push_back({s.text, start, end, {}});
  s.start_seconds = start;
  s.end_seconds = end;
  return s;
}

TEST(RemoteTrack, ClipsAreJoinedWithoutGaps) {
  // 40 s at 16 kHz, each sample holding its own index, so a value in the joined track tells where
  // it was cut from. The largest index, 639999, is still exact in a float.
  std::vector<float> samples(40 * 16000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  // Two ordinary clips, then an empty one, one wholly past the 40 s end and one running over it,
  // which is cut to 39.5 to 40. Clips that yield no audio still keep an entry, so the result lines
  // up with the input index by index.
  auto track = pipeline::concat_remote_clips(samples, {{10.0, 12.0}, {30.0, 31.0}, {5.0, 5.0}, {50.0, 51.0}, {39.5, 45.0}});
  ASSERT_EQ(track.clips.size(), 5u);
  const std::pair<double, double> want[] = {{0.0, 2.0}, {2.0, 3.0}, {3.0, 3.0}, {3.0, 3.0}, {3.0, 3.5}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_DOUBLE_EQ(track.clips[i].first, want[i].first) << i;
    EXPECT_DOUBLE_EQ(track.clips[i].second, want[i].second) << i;
  }
  ASSERT_EQ(track.samples.size(), 3u * 16000 + 8000);
  EXPECT_EQ(track.samples[0], 160000.0f);
  // Sample 32000 is 2 s into the track, the first one of the second clip: 30 s * 16000 = 480000.
  // Any gap or overlap at the join would shift it.
  EXPECT_EQ(track.samples[32000], 480000.0f);
  EXPECT_EQ(track.samples.back(), static_cast<float>(samples.size() - 1));
  // Fractional times widen to whole samples: floor at the start, ceiling at the end.
  auto frac = pipeline::concat_remote_clips(samples, {{1.00001, 1.00002}});
  // 1.00001 s is sample 16000.16 and 1.00002 s is 16000.32; floor and ceiling give 16000 to 16001,
  // one sample. Rounding both to nearest would leave none.
  EXPECT_EQ(frac.samples.size(), 1u);
}

TEST(RemoteSpeakerKeys, TheTurnOverlappingMostWinsAndTheEarlierOnATie) {
  const std::vector<SpeakerTurn> turns{{0.0, 1.5, 1}, {1.5, 3.0, 0}, {3.0, 4.0, 12}, {10.0, 11.0, 3}};
  struct Case {
    double cs, ce;
    const char* key;
  };
  // Overlap is measured in seconds per turn. For 1.0 to 3.0, speaker 1 has 0.5 s and speaker 0 has
  // 1.5 s, so SPEAKER_00 wins although its turn starts later.
  const Case cases[] = {
      {0.0, 3.0, "SPEAKER_01"},   // 1.5 s each: the earlier turn
      {1.0, 3.0, "SPEAKER_00"},   {2.9, 4.0, "SPEAKER_12"}, {10.5, 12.0, "SPEAKER_03"},
      {5.0, 6.0, "SPEAKER_??"},   // no turn
      {2.0, 2.0, "SPEAKER_??"},   // an empty clip
      {4.0, 5.0, "SPEAKER_??"},   // touching is no overlap
  };
  for (const auto& c : cases) EXPECT_EQ(pipeline::speaker_key_for_clip(turns, c.cs, c.ce), c.key) << c.cs;
  // Ids are padded to two digits but never cut, so three digits stay whole.
  EXPECT_EQ(pipeline::diarized_speaker_key(123), "SPEAKER_123");
  EXPECT_EQ(pipeline::distinct_speaker_ids(turns).size(), 4u);
}

TEST(MergeAdjacentSegments, JoinsOnlyNeighboursOfOneSpeakerAndStream) {
  // Eight segments become six: the two SPEAKER_01 entries join, and so do the two Chinese ones.
  // The 28 s of silence before "again." does not keep them apart, as only speaker and stream
  // count.
  std::vector<db::Segment> in{seg("local", 0, 1, "Hi."),
                              seg("remote", 1, 2, "Hello", "SPEAKER_01"),
                              seg("remote", 30, 31, "again.", "SPEAKER_01"),
                              seg("remote", 32, 33, "我", "SPEAKER_02"),
                              seg("remote", 33, 34, "好", "SPEAKER_02"),
                              seg("local", 34, 35, "Ok."),
                              seg("remote", 35, 36, "No.", "SPEAKER_02"),
                              seg("mixed", 36, 37, "Other stream.", "SPEAKER_02")};
  auto out = pipeline::merge_adjacent_segments(in);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[1].text, "Hello again.");
  EXPECT_DOUBLE_EQ(out[1].start_seconds, 1.0);
  EXPECT_DOUBLE_EQ(out[1].end_seconds, 31.0);
  EXPECT_EQ(out[1].words.size(), 2u);
  // No space goes between the Chinese characters, unlike the English pair above.
  EXPECT_EQ(out[2].text, "我好");
  EXPECT_EQ(out[3].text, "Ok.");
  // Same key as the segment before it, but another source, so it stays separate.
  EXPECT_EQ(out[5].source, "mixed");
}

class LabelRemoteSpeakers : public ::testing::Test {
 protected:
  void SetUp() override {
    stt::SttState::Options options;
    // The stub hands back a backend with null handles, so no model file is needed and the state
    // still reports a resident model.
    options.loader = [](const std::string& id, const std::filesystem::path& path, std::optional<std::uint32_t>)
        -> Result<stt::SpeechBackend> { return stt::WhisperBackend{id, path, nullptr, nullptr}; };
    ctx.stt = std::make_shared<stt::SttState>(options);
    ctx.events = events;
    ASSERT_TRUE(ctx.stt->ensure_loaded("whisper-base", "/models/base.bin").has_value());
    job.job_id = "job-1";
  }

  std::vector<nlohmann::json> payloads() {
    std::vector<nlohmann::json> out;
    for (const auto& e : events->events()) {
      // Checked for every event, so each test that reads payloads also proves nothing was sent
      // under another name.
      EXPECT_EQ(e.name, "transcription-event");
      out.push_back(nlohmann::json::parse(e.payload_json));
    }
    return out;
  }

  std::shared_ptr<app::RecordingEventSink> events = std::make_shared<app::RecordingEventSink>();
  pipeline::RunContext ctx;
  jobs::QueuedJob job;
  // 20 s of constant signal: the tests look only at lengths and positions, never at the sound.
  std::vector<float> samples = std::vector<float>(20 * 16000, 0.1f);
  std::set<std::string> keys;
};

TEST_F(LabelRemoteSpeakers, WithoutRemoteSegmentsNothingHappens) {
  std::vector<db::Segment> segs{seg("local", 0, 1), seg("local", 2, 3)};
  bool called = false;
  auto diarizer = [&](pipeline::RunContext&, const jobs::QueuedJob&, const std::vector<float>&)
      -> std::optional<Result<std::vector<SpeakerTurn>>> {
    called = true;
    return std::nullopt;
  };
  ASSERT_TRUE(pipeline::label_remote_speakers(ctx, job, segs, samples, keys, diarizer).has_value());
  EXPECT_FALSE(called);
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(events->events().empty());
  // The speech model stays loaded, since with no remote audio there is nothing to make room for.
  EXPECT_EQ(ctx.stt->resident_model_id(), "whisper-base");
}

TEST_F(LabelRemoteSpeakers, WithoutADiarizerTheFarSideIsOneSpeaker) {
  std::vector<db::Segment> segs{seg("remote", 1, 2), seg("local", 2, 3), seg("remote", 5, 7),
                                seg("remote", 30, 31)};  // beyond the recording: an empty clip
  // No diarizer is passed and the context has none. The first two remote clips lie at [0, 1] and
  // [1, 3] on the track and share one speaker; the last starts at 30 s in a 20 s recording, so it
  // has no audio to overlap and gets the unknown key.
  ASSERT_TRUE(pipeline::label_remote_speakers(ctx, job, segs, samples, keys).has_value());
  EXPECT_EQ(segs[0].speaker_key, "SPEAKER_00");
  EXPECT_EQ(segs[1].speaker_key, "SPEAKER_ME");
  EXPECT_EQ(segs[2].speaker_key, "SPEAKER_00");
  EXPECT_EQ(segs[3].speaker_key, "SPEAKER_??");
  EXPECT_EQ(keys, (std::set<std::string>{"SPEAKER_00", "SPEAKER_??"}));
  EXPECT_FALSE(ctx.stt->resident_model_id().has_value());  // unloaded for the diarizer
  // The far side stays one speaker without a speaker model; the transcript still tells it from
  // "You", so no notice says the job goes without speaker labels.
  const auto p = payloads();
  // Just the opening report at 0 percent; the closing 100 appears only when a diarizer has
  // delivered turns, as in the next test.
  ASSERT_EQ(p.size(), 1u) << p.back().dump();
  EXPECT_EQ(p[0]["event"], "progress");
  EXPECT_EQ(p[0]["stage"], "diarize");
  EXPECT_EQ(p[0]["percent"], 0.0);
  EXPECT_EQ(p[0]["job_id"], "job-1");
}

TEST_F(LabelRemoteSpeakers, TurnsOnTheRemoteTrackNameTheSegments) {
  // Clips on the track: [0, 1], [1, 3], [3, 4].
  std::vector<db::Segment> segs{seg("remote", 1, 2), seg("remote", 5, 7), seg("remote", 10, 11)};
  std::size_t track_len = 0;
  auto diarizer = [&](pipeline::RunContext&, const jobs::QueuedJob&, const std::vector<float>& track)
      -> std::optional<Result<std::vector<SpeakerTurn>>> {
    track_len = track.size();
    // The second clip, [1, 3], shares 0.2 s with speaker 1 and 1.8 s with speaker 0, so it becomes
    // SPEAKER_00. Read as recording times, these turns would miss the segments at 5 and 10 s
    // altogether.
    return Result<std::vector<SpeakerTurn>>(std::vector<SpeakerTurn>{{0.0, 1.2, 1}, {1.2, 3.0, 0}, {3.0, 4.0, 1}});
  };
  ASSERT_TRUE(pipeline::label_remote_speakers(ctx, job, segs, samples, keys, diarizer).has_value());
  EXPECT_EQ(track_len, 4u * 16000);
  EXPECT_EQ(segs[0].speaker_key, "SPEAKER_01");
  EXPECT_EQ(segs[1].speaker_key, "SPEAKER_00");
  EXPECT_EQ(segs[2].speaker_key, "SPEAKER_01");
  EXPECT_EQ(keys, (std::set<std::string>{"SPEAKER_00", "SPEAKER_01"}));
  const auto p = payloads();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1]["stage"], "diarize");
  EXPECT_EQ(p[1]["percent"], 100.0);
}

TEST_F(LabelRemoteSpeakers, TheChosenBackendDiarizesTheRemoteTrackOnly) {
  namespace dz = pipeline::diarization;
  // Clips on the track: [0, 1] and [1, 3]; the local segment's audio stays out.
  std::vector<db::Segment> segs{seg("remote", 1, 2), seg("local", 2, 5), seg("remote", 5, 7)};
  double selected_s = -1.0;
  std::size_t diarized_samples = 0;
  // The selection stub below only answers true and loads nothing, so the slot is filled
  // beforehand.
  ctx.diarizer = std::make_shared<dz::DiarizerSlot>(dz::DiarizationBackend());
  ctx.paths.select_diarizer = [&](pipeline::RunContext&, const std::optional<std::string>&, double duration_s,
                                  dz::DiarizeShare share) {
    EXPECT_EQ(share, dz::DiarizeShare::Alone);
    selected_s = duration_s;
    return true;
  };
  // Captured by reference in the stub, so assigning a new value later changes what the second run
  // gets.
  Result<dz::Diarized> outcome = dz::Diarized{{{0.0, 1.0, 2}, {1.0, 3.0, 0}}, false};
  ctx.paths.diarize_with_backend = [&](dz::DiarizationBackend&, std::span<const float> track,
                                       std::optional<std::uint32_t>, const dz::DiarizeReport&) {
    diarized_samples = track.size();
    return outcome;
  };
  ASSERT_TRUE(pipeline::label_remote_speakers(ctx, job, segs, samples, keys).has_value());
  // 1 s + 2 s of remote clips. Counting the local segment would give 6, and the whole recording
  // 20.
  EXPECT_DOUBLE_EQ(selected_s, 3.0);
  EXPECT_EQ(diarized_samples, 3u * 16000);
  EXPECT_EQ(segs[0].speaker_key, "SPEAKER_02");
  EXPECT_EQ(segs[2].speaker_key, "SPEAKER_00");
  EXPECT_EQ(keys, (std::set<std::string>{"SPEAKER_00", "SPEAKER_02"}));

  // Second run with the same setup: a backend error must come out word for word, not turn into the
  // single-speaker fallback.
  outcome = talvora_offline_lib::err("sortformer diarize: boom");
  auto failed = pipeline::label_remote_speakers(ctx, job, segs, samples, keys);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "sortformer diarize: boom");
}

TEST_F(LabelRemoteSpeakers, DiarizerFailuresAndCancellationEndTheRun) {
  std::vector<db::Segment> segs{seg("remote", 1, 2)};
  auto failing = [](pipeline::RunContext&, const jobs::QueuedJob&, const std::vector<float>&)
      -> std::optional<Result<std::vector<SpeakerTurn>>> {
    return Result<std::vector<SpeakerTurn>>(std::unexpected(std::string("sortformer diarize: boom")));
  };
  auto r = pipeline::label_remote_speakers(ctx, job, segs, samples, keys, failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "sortformer diarize: boom");

  // Cancelled while the diarizer ran: "cancelled", whatever it returned.
  auto cancelling = [](pipeline::RunContext&, const jobs::QueuedJob& j, const std::vector<float>&)
      -> std::optional<Result<std::vector<SpeakerTurn>>> {
    // Sets the flag in the middle of the step and then returns valid turns, so only a check made
    // after the diarizer comes back can produce the error expected below.
    j.cancel.cancel();
    return Result<std::vector<SpeakerTurn>>(std::vector<SpeakerTurn>{{0.0, 1.0, 0}});
  };
  r = pipeline::label_remote_speakers(ctx, job, segs, samples, keys, cancelling);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cancelled");
  // Covers both runs above: neither the failure nor the cancellation leaves a key behind.
  EXPECT_TRUE(keys.empty());
}

}  // namespace
