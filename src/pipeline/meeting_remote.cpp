/*
 * Finds out which far-side speaker said each remote segment. The clips of those segments are
 * copied into one track, the track is diarized, and each clip's place on it is matched against the
 * speaker turns. Clips and segments are paired by position, so the track holds one clip entry per
 * span, empty ones included. Merging is a separate step for afterwards, when the speaker keys it
 * compares are in place.
 */
#include "pipeline/meeting_remote.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "jobs/queue.hpp"
#include "pipeline/decode.hpp"
#include "pipeline/diarization/inline.hpp"
#include "pipeline/progress.hpp"
#include "pipeline/stt/stt_state.hpp"
#include "pipeline/stt/transcript.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

constexpr double kRate = static_cast<double>(kDecodeSampleRate);

}  // namespace

RemoteTrack concat_remote_clips(const std::vector<float>& samples, const std::vector<std::pair<double, double>>& spans) {
  RemoteTrack out;
  const auto count = static_cast<double>(samples.size());
  for (const auto& [start, end] : spans) {
    // Rounding outward keeps partly covered samples: at 16 kHz, a start of 1.00003 s is 16000.48
    // and becomes sample 16000.
    const double first = std::max(std::floor(start * kRate), 0.0);
    const double last = std::min(std::ceil(end * kRate), count);
    // Taken before the insert, so it is where this clip begins on the track, not in the recording.
    const double before = static_cast<double>(out.samples.size()) / kRate;
    if (first < last) {
      out.samples.insert(out.samples.end(), samples.begin() + static_cast<std::ptrdiff_t>(first),
                         samples.begin() + static_cast<std::ptrdiff_t>(last));
      out.clips.emplace_back(before, static_cast<double>(out.samples.size()) / kRate);
    } else {
      // Skipping the entry would shift the later clips onto the wrong segments.
      out.clips.emplace_back(before, before);
    }
  }
  return out;
}

std::optional<Result<std::vector<SpeakerTurn>>> diarize_remote_track(RunContext& ctx, const jobs::QueuedJob& job,
                                                                     const std::vector<float>& track) {
  const double duration_s = static_cast<double>(track.size()) / kRate;
  // The transcript already tells the user from the far side; without a speaker model the far side
  // stays one speaker, which is no news worth a notice.
  auto diarized = diarization::diarize_inline(ctx, track, duration_s, job, false);
  if (!diarized) return std::nullopt;
  if (!*diarized) return Result<std::vector<SpeakerTurn>>(err(std::move(*diarized).error()));
  return Result<std::vector<SpeakerTurn>>(std::move((*diarized)->turns));
}

std::string diarized_speaker_key(std::int32_t speaker) { return fmt::format("SPEAKER_{:02}", speaker); }

std::string speaker_key_for_clip(const std::vector<SpeakerTurn>& turns, double clip_start, double clip_end) {
  const SpeakerTurn* best = nullptr;
  double best_overlap = 0.0;
  for (const auto& turn : turns) {
    // Zero or negative when the turn only touches the clip or misses it. Turns are compared
    // singly, not summed by speaker: on a clip from 0 to 4, turns 0–1.5 and 1.5–4 overlap by 1.5
    // and 2.5, so the second wins.
    const double overlap = std::min(clip_end, turn.end) - std::max(clip_start, turn.start);
    if (overlap > 0.0 && (!best || overlap > best_overlap)) {
      best = &turn;
      best_overlap = overlap;
    }
  }
  return best ? diarized_speaker_key(best->speaker) : std::string("SPEAKER_??");
}

std::unordered_set<std::int32_t> distinct_speaker_ids(const std::vector<SpeakerTurn>& turns) {
  std::unordered_set<std::int32_t> out;
  for (const auto& t : turns) out.insert(t.speaker);
  return out;
}

Status label_remote_speakers(RunContext& ctx, const jobs::QueuedJob& job, std::vector<db::Segment>& segments,
                             const std::vector<float>& samples, std::set<std::string>& keys,
                             const RemoteDiarizer& diarizer) {
  // Holds indexes into `segments`; remote[k], spans[k] and track.clips[k] describe the same
  // segment.
  std::vector<std::size_t> remote;
  std::vector<std::pair<double, double>> spans;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].source != "remote") continue;
    remote.push_back(i);
    spans.emplace_back(segments[i].start_seconds, segments[i].end_seconds);
  }
  if (remote.empty()) return {};

  RemoteTrack track = concat_remote_clips(samples, spans);
  // Diarization models need the memory the speech model holds; a later job loads it again.
  ctx.stt->unload_backend();
  emit_job_progress(*ctx.events, "diarize", job.job_id, 0.0);
  const double duration_s = static_cast<double>(track.samples.size()) / kRate;

  std::vector<SpeakerTurn> turns;
  auto diarized = diarizer(ctx, job, track.samples);
  if (!diarized) {
    turns.push_back({0.0, duration_s, 0});
  } else {
    // Tested before the result is unpacked, so a cancelled job reports "cancelled" whatever the
    // diarizer returned.
    if (job.cancel.is_cancelled()) return err("cancelled");
    turns = TRY(std::move(*diarized));
    emit_job_progress(*ctx.events, "diarize", job.job_id, 100.0);
    TLOG_INFO(kLogTarget, "meeting: remote track diarized", log::Field("n_speakers", distinct_speaker_ids(turns).size()),
              log::Field("remote_s", duration_s));
  }

  for (std::size_t k = 0; k < remote.size(); ++k) {
    const auto [cs, ce] = track.clips[k];
    std::string key = speaker_key_for_clip(turns, cs, ce);
    keys.insert(key);
    segments[remote[k]].speaker_key = std::move(key);
  }
  return {};
}

std::vector<db::Segment> merge_adjacent_segments(std::vector<db::Segment> segments) {
  std::vector<db::Segment> out;
  out.reserve(segments.size());
  for (auto& seg : segments) {
    // The comparison is with the already merged segment, so A A A becomes one, while A B A stays
    // three.
    if (!out.empty() && out.back().speaker_key == seg.speaker_key && out.back().source == seg.source) {
      auto& last = out.back();
      stt::append_with_space(last.text, seg.text);
      last.words.insert(last.words.end(), std::make_move_iterator(seg.words.begin()),
                        std::make_move_iterator(seg.words.end()));
      last.end_seconds = seg.end_seconds;
      continue;
    }
    out.push_back(std::move(seg));
  }
  return out;
}

}  // namespace talvora_offline_lib::pipeline
