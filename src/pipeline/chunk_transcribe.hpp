#pragma once
// One recognition chunk through the resident speech engine, with the job's hold on the engine, the
// per-model choices of a job (EngineProfile) and the record a transcribed chunk travels in. For
// whisper models an opening the engine skipped although VAD heard speech there is decoded again on
// its own and merged in.
//
//   auto engine = TRY(acquire_job_engine(stt, model_id, path, threads));
//   auto result = TRY(transcribe_chunks(engine.lease, samples, chunk, spans, hints, hint, threads, bg, profile));
//   transcripts.push_back(assemble_chunk_transcript(std::move(result), chunk, profile, hints));
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/chunk_windows.hpp"
#include "pipeline/chunker.hpp"
#include "pipeline/stt/stt_state.hpp"
#include "pipeline/stt/transcript.hpp"
#include "pipeline/vad.hpp"
#include "pipeline/voice_feed.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::pipeline {

// What a job's model id decides for the whole run.
struct EngineProfile {
  bool continuous_chunking = false;       // Parakeet: the whole recording in 12–24 s pieces
  bool carry_language = true;             // whisper: each chunk starts from the previous chunk's language
  bool recover_skipped_openings = true;   // whisper: re-decode an opening the first pass skipped
  bool join_windows = true;               // whisper: neighbouring chunks share one decode (chunk_windows.hpp)
  bool operator==(const EngineProfile&) const = default;
};

// True for ids of at least 9 bytes that begin with "parakeet-".
bool is_parakeet_model(std::string_view model_id);
EngineProfile engine_profile_for(std::string_view model_id);

// One transcribed chunk as the paths carry it.
struct ChunkTranscript {
  std::string text;                              // trimmed segment texts joined with append_with_space
  std::vector<stt::TranscribedChunk> segments;   // on the recording's time line
  std::vector<stt::Word> words;                  // all words of all segments, in order
  std::string language;                          // as the engine reported it, may be empty
  AsrChunk asr_chunk;
};

// A job's hold on the resident engine. While it lives, prewarming and dictation keep to the job's
// model; dropping it takes the hold off again.
class JobEngineLease {
 public:
  JobEngineLease() = default;
  JobEngineLease(std::shared_ptr<stt::SttState> stt, std::string model_id, std::filesystem::path model_path,
                 stt::SttState::JobEngineLease hold)
      : stt_(std::move(stt)), model_id_(std::move(model_id)), model_path_(std::move(model_path)),
        hold_(std::move(hold)) {}

  stt::SttState& stt() const { return *stt_; }
  const std::string& model_id() const { return model_id_; }
  const std::filesystem::path& model_path() const { return model_path_; }
  void release() { hold_.release(); }

 private:
  std::shared_ptr<stt::SttState> stt_;
  std::string model_id_;
  std::filesystem::path model_path_;
  stt::SttState::JobEngineLease hold_;
};

struct AcquiredEngine {
  JobEngineLease lease;
  bool already_resident = false;  // no load was needed
};

// Takes the job's hold and makes the model resident with `threads` (at least 1). On a load failure
// the hold is taken off again and the load's error text comes back unchanged. The load ends with
// `limits` (the job's cancel).
Result<AcquiredEngine> acquire_job_engine(const std::shared_ptr<stt::SttState>& stt, const std::string& model_id,
                                          const std::filesystem::path& model_path, std::uint32_t threads,
                                          const stt::LoadLimits& limits = {});

struct [[nodiscard]] ChunkResult {
  std::vector<stt::TranscribedChunk> segments;  // on the recording's time line
  std::string language;
};

// The samples [floor(start × 16000), ceil(end × 16000)) within the buffer; empty when nothing of the
// interval lies in it.
std::span<const float> samples_of(std::span<const float> samples, double start, double end);

// Transcribes one chunk. `speech_spans` are the VAD spans before widening. An interval past the end
// of the samples gives no segments (no engine call). Errors: the engine's.
Result<ChunkResult> transcribe_chunks(const JobEngineLease& lease, std::span<const float> samples,
                                      const AsrChunk& chunk, std::span<const VadSpan> speech_spans,
                                      const stt::whisper::LanguageHints& hints, const stt::DecodeHint& hint,
                                      std::optional<std::int32_t> threads, bool background,
                                      const EngineProfile& profile, const stt::DecodeWatch& watch = {});

// A job's chunks through the engine, window by window when the profile joins them.
struct ChunkRun {
  std::span<const float> samples;
  std::span<const AsrChunk> chunks;       // in time order
  std::span<const VadSpan> speech_spans;  // unwidened
  // Instead of `chunks` and `speech_spans`: the voice detector's scan as it goes, over a recording
  // of `duration_s` seconds; windows are decoded as soon as later audio cannot change them
  // (voice_feed.hpp). A scan that fails ends the run with its error.
  std::shared_ptr<const VoiceFeed> feed;
  double duration_s = 0.0;
  double settle_horizon_s = kSettleHorizonSeconds;
  stt::DecodeHint hint;
  std::optional<std::int32_t> threads;
  bool background = false;
  EngineProfile profile;
  util::runtime::CancellationToken cancel;  // asked inside every decode and after every chunk
  // The share of the run done (chunks, with a share of the window being decoded): rises from 0 to 1.
  std::function<void(double fraction)> progress;
};

// The thread count of a window decoded while the voice detector's scan still runs: one fewer than
// the decode would take (at least 1), so that whisper's threads and the scan's never ask for more
// processors than whisper alone would. whisper's threads wait for each other at every step by
// spinning, and one thread more than the processors doubled the first window's decode.
std::optional<std::int32_t> threads_beside_scan(std::optional<std::int32_t> threads);

// How a run's recognition windows share its threads: `ways` windows heard at once, each on
// `threads` threads, and up to `most` at once when there are more windows than ways (windows_at_once).
// A whisper decode of one window waits on its own steps (a decoder step of base.en takes 2.6 ms on
// 8 threads and 4.2 ms on 4), and its sampling and word alignment run on one thread, so several
// windows of a few threads each get through a recording sooner than one window after the other on
// all of them. One thread each does the most work for the processors it holds: on 8, eight windows
// of one thread took 3.0-3.4 s each and four of two threads 1.5-2.0 s.
struct WindowShare {
  int ways = 1;
  int threads = 1;
  int most = 1;
  bool operator==(const WindowShare&) const = default;
};
// The name of the thread each window heard side by side is heard on, as thread listings show it.
inline constexpr std::string_view kWindowThreadName = "whisper window";
// Threads per window when windows are heard side by side, how many at most share the processors
// one thread each, and how many may be heard at once at most.
inline constexpr int kSideBySideThreads = 1;
inline constexpr int kMaxSideBySideWindows = 8;
inline constexpr int kMaxWindowsAtOnce = 16;
// Each window heard at once holds a decoding state of its own, whose caches and buffers grow with
// the model (some 200 MB for base.en): two at most from this model file size, one from the next,
// and no more than one for each kWindowStateMemoryMib of the memory available.
inline constexpr std::uintmax_t kTwoWindowModelBytes = 300ull * 1000 * 1000;
inline constexpr std::uintmax_t kOneWindowModelBytes = 1000ull * 1000 * 1000;
inline constexpr std::uint64_t kWindowStateMemoryMib = 400;
// The share for `threads` (at least 1) with a model file of `model_bytes` and `available_mib` of
// memory available (0: not known, no limit): `most` within 1..kMaxWindowsAtOnce (fewer for large
// models or little memory, one in the background or with TALVORA_SIDE_BY_SIDE_WINDOWS off), ways =
// threads / kSideBySideThreads within 1..kMaxSideBySideWindows and at most `most`, each with
// threads / ways.
WindowShare window_share(int threads, std::uintmax_t model_bytes, bool background, std::uint64_t available_mib = 0);
// How many of `expected` windows are heard at once with the share's `ways` and `most`: all of them
// up to `ways`; past that they are spread evenly over whole rounds of at least `ways`,
// ceil(expected / floor(expected / ways)), at most `most`. With more windows at once than ways each
// is heard on one thread and the system shares the processors among them. A last round of fewer
// windows than ways ran them on two threads each, which did less for the processors: twelve windows
// on eight threads all at once came out faster than a round of eight and a round of four in each
// of ten pairs of runs, by 0.05-0.87 s of 5.6-6.6 s.
int windows_at_once(std::size_t expected, int ways, int most);
// While the scan runs, the windows a recording of `duration_s` seconds is expected to hold once the
// scan has heard `heard_s`: the `planned` windows and, for the rest of the recording, one for every
// window's length the `settled` first of them took on average (kMaxWindowSeconds before any is
// settled), rounded to the nearest: a rest shorter than half a window goes with the last one.
std::size_t expected_window_count(std::span<const ChunkWindow> planned, std::size_t settled, double heard_s,
                                  double duration_s);
// TALVORA_SIDE_BY_SIDE_WINDOWS: on unless "0" or "false" in any ASCII case.
bool side_by_side_windows_enabled();
// How `threads` are split among `windows` heard at once, in window order: an equal part each, the
// spare threads to the latest, none above `most` and none below 1. With the wait of
// window_start_threads, spare threads to the earliest made the 10-minute benchmark file slower.
std::vector<int> window_thread_shares(int threads, std::size_t windows, int most);
// The threads a window heard side by side must be able to start on, with `share` the run's share
// per window, `threads` the run's and `running` the windows being heard: its share; and once the
// voice scan has ended and `unstarted` windows are left to start (this one among them; 0 while the
// scan runs), kTailWindowThreads when each of those could have that many and more windows are
// running than are left to start, so that threads will soon be free. A window's encoder pass keeps
// the count it began with: at the end of a recording one begun on a single thread held up the run
// while the threads of the windows that finished meanwhile had nothing to do (the 5-minute
// benchmark file took 0.3-0.7 s longer). With as many left as running, the wait cost more than it
// gave: a second window waited for the whole of the first.
inline constexpr int kTailWindowThreads = 2;
int window_start_threads(int share, int threads, std::size_t unstarted, std::size_t running);

// One transcript per chunk, in chunk order; `hints` carries the language from window to window.
// Joined windows are heard side by side as window_share allows and taken in in order; the result is
// the one hearing them one after the other gives.
// Errors: "cancelled" (what was gathered is dropped), the engine's texts unchanged.
Result<std::vector<ChunkTranscript>> transcribe_chunk_run(const JobEngineLease& lease, const ChunkRun& run,
                                                          stt::whisper::LanguageHints& hints);

// TALVORA_JOIN_CHUNKS: on unless "0" or "false" in any ASCII case.
bool join_chunk_windows_enabled();

// Builds the chunk's record; carries the chunk's language into `hints.previous` when the profile says so.
ChunkTranscript assemble_chunk_transcript(ChunkResult result, const AsrChunk& chunk, const EngineProfile& profile,
                                          stt::whisper::LanguageHints& hints);

// TALVORA_RECOVER_SKIPPED_SPEECH: on unless "0" or "false" in any ASCII case.
bool recover_skipped_speech_enabled();

}  // namespace talvora_offline_lib::pipeline
