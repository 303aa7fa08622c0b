#pragma once
// The far side of a meeting: which remote speaker said each remote segment, and the merge of
// neighbouring segments of one speaker and stream.
//
// The audio of the remote segments is cut out of the recording and joined into one remote track;
// only that track is diarized, and each remote segment takes the speaker whose turn covers most of
// its clip.
//
//   std::set<std::string> keys;
//   TRY(label_remote_speakers(ctx, job, segments, audio.samples, keys, diarizer));
//   segments = merge_adjacent_segments(std::move(segments));
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/segments.hpp"
#include "pipeline/run_context.hpp"
#include "pipeline/speaker_turn.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::pipeline {

// The remote segments' audio joined without gaps, and where each segment's clip lies in it
// (seconds on the track).
struct RemoteTrack {
  std::vector<float> samples;
  std::vector<std::pair<double, double>> clips;
};

// One clip per (start, end) pair, in order: samples floor(start × 16 kHz) to ceil(end × 16 kHz),
// limited to the recording. A span that holds no sample gets an empty clip at the track's end.
RemoteTrack concat_remote_clips(const std::vector<float>& samples, const std::vector<std::pair<double, double>>& spans);

// The diarization of the remote track as the labelling sees it: none when no diarizer could be made
// ready (the whole track then counts as one speaker), else the speaker turns over the track or the
// diarizer's error text ("cancelled" when the job was cancelled meanwhile).
using RemoteDiarizer =
    std::function<std::optional<Result<std::vector<SpeakerTurn>>>(RunContext&, const jobs::QueuedJob&, const std::vector<float>&)>;

// The diarizer choice for the remote track; when it finds no backend none comes back, and the cause
// goes to the log only (the transcript tells the user from the far side all the same).
std::optional<Result<std::vector<SpeakerTurn>>> diarize_remote_track(RunContext& ctx, const jobs::QueuedJob& job,
                                                                     const std::vector<float>& track);

// The key of the turn that overlaps the clip most (the earlier one on a tie), "SPEAKER_??" when none
// overlaps it.
std::string speaker_key_for_clip(const std::vector<SpeakerTurn>& turns, double clip_start, double clip_end);

// "SPEAKER_" and the index, at least two digits.
std::string diarized_speaker_key(std::int32_t speaker);

std::unordered_set<std::int32_t> distinct_speaker_ids(const std::vector<SpeakerTurn>& turns);

// Gives every segment whose source is "remote" a speaker key and adds the keys to `keys`. With no
// remote segment nothing happens: the speech engine stays loaded and no progress is emitted.
// Otherwise the resident speech engine is unloaded first (diarization needs the memory). Errors: the
// diarizer's text, "cancelled" when the job's token fired during the diarization.
Status label_remote_speakers(RunContext& ctx, const jobs::QueuedJob& job, std::vector<db::Segment>& segments,
                             const std::vector<float>& samples, std::set<std::string>& keys,
                             const RemoteDiarizer& diarizer = diarize_remote_track);

// Neighbouring segments with the same speaker key and source become one: texts joined by the
// transcript rule, words appended, the first one's start and the last one's end. No time limit.
std::vector<db::Segment> merge_adjacent_segments(std::vector<db::Segment> segments);

}  // namespace talvora_offline_lib::pipeline
