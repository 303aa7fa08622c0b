#pragma once
// One whisper decode of a buffer of 16 kHz mono samples: the decoding policy with its environment
// overrides, the choice of decoding language (re-detected and weighed against the language the
// caller expects), the full decode with token timestamps, and the turn from segments and tokens into
// chunks of timed words, with invented credit lines filtered out.
//
// Environment (read on every call): TALVORA_WHISPER_LOGPROB_THOLD, TALVORA_WHISPER_BEST_OF,
// TALVORA_WHISPER_TEMPERATURE_INC, TALVORA_WHISPER_SUPPRESS_NST, TALVORA_WHISPER_LANG_ABS (0.95),
// TALVORA_WHISPER_LANG_RATIO (3.0), TALVORA_WHISPER_LANG_PRIOR (on), TALVORA_WHISPER_THREADS (the
// thread count of a decode that names none).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/stt/decode_watch.hpp"
#include "pipeline/stt/transcript.hpp"
#include "util/result.hpp"

struct whisper_context;

namespace talvora_offline_lib::pipeline::stt::whisper {

class WhisperStatePool;

struct WhisperDecodePolicy {
  std::uint64_t best_of = 5;
  float temperature_inc = 0.2f;
  float logprob_thold = -0.8f;
  bool suppress_nst = true;
};

struct LanguageHints {
  std::optional<std::string> picked;    // the language the caller asks for
  std::optional<std::string> previous;  // what earlier chunks of the same recording settled on
};

struct [[nodiscard]] WhisperDecodeResult {
  std::vector<TranscribedChunk> chunks;
  std::optional<std::string> resolved;  // none: whisper chose the language itself
  std::string reason;                   // "disabled", "no-incumbent", "detect-failed", "agrees", "override" or "held"
};

// An empty buffer gives no chunks (and no error), so a silent chunk cannot fail a whole job. `watch`
// hears of the encoder's start and of each new segment, and is asked between graph steps whether to
// stop; a stopped decode ends with kDecodeStopped. `states` (may be null) lends the decoding state;
// without it the decode makes its own.
//
// The decode runs on one thread kept for decodes (the caller waits for it), so that whisper.cpp's
// OpenMP team lives on one thread only; while that thread is busy with another decode, this one runs
// on the caller's thread. `watch` is called on the thread the decode runs on.
Result<WhisperDecodeResult> whisper_decode(std::shared_ptr<whisper_context> context, std::span<const float> samples,
                                           const LanguageHints& hints, const std::optional<std::string>& prompt,
                                           std::optional<std::int32_t> threads, bool background,
                                           WhisperDecodePolicy& policy, const DecodeWatch& watch = {},
                                           WhisperStatePool* states = nullptr);

// The share of a decode done once the segments written so far reach `written_s` of a buffer of
// `length_s`: the encoder pass counts for kEncoderShare, the writing for the rest; within 0..1.
inline constexpr double kEncoderShare = 0.3;
double decode_fraction(bool encoder_started, double written_s, double length_s);

// What the decodes of this process have cost so far, summed over every decode: encoder passes (one
// per 30-s view whisper moves through), decoder steps (one per decoder and sampled token, so
// fall-back passes with several decoders count several times) and the threads each decode ran with.
// For benchmarks and diagnostics. An encoder pass counts as it begins, so a rise shows a decode at
// work.
struct DecodeWork {
  std::uint64_t decodes = 0;
  std::uint64_t encoder_passes = 0;
  std::uint64_t decoder_steps = 0;
  std::uint64_t threads = 0;  // the thread counts the decodes began with, summed
  // Decodes whose caller moves threads between them (DecodeWatch::threads): the computations that
  // asked, and the thread counts they were told, summed.
  std::uint64_t threads_questions = 0;
  std::uint64_t threads_told = 0;
};
DecodeWork decode_work_so_far();

// ---- the decisions inside a decode, exposed for tests

// Overrides the policy from the environment variables.
void apply_policy_overrides(WhisperDecodePolicy& policy);
// The fall-back ladder is never longer than the default one (0, 0.2, … 1.0): an increment that
// would need more rungs is replaced by 0.2.
inline constexpr std::uint64_t kMaxTemperatureRungs = 6;
inline constexpr float kMinTemperatureInc = 0.2f;
// Where policy_rungs stops counting.
inline constexpr std::uint64_t kRungCountCap = 1'000'000;

// How many temperatures the fall-back ladder tries: additions of `temperature_inc` to 0 until the sum
// reaches 1 (1 when the increment is not positive), counted up to kRungCountCap.
std::uint64_t policy_rungs(float temperature_inc);
// The increment itself when its ladder has at most kMaxTemperatureRungs rungs, else kMinTemperatureInc.
float bounded_temperature_inc(float temperature_inc);

// 1..16: the requested count, else TALVORA_WHISPER_THREADS, else the processors this thread may
// run on that other programs' work leaves free right now (threads_beside_other_work), capped at 16
// (4 when the processor count is unknown).
int decode_thread_count(std::optional<std::int32_t> requested);

// The default count on `online` processors of which `usable` are open to the decode (its affinity)
// while `elsewhere` threads of other programs run anywhere: the usable processors left over, at
// least 1 and at most 16 (every usable processor, up to 16, when `elsewhere` is unknown). Other work
// is taken to fill the processors outside the usable ones first. whisper's threads wait for each
// other at every step, and libgomp lets a waiting thread spin: one thread more than the free
// processors turned an 11-s decode of 0.8 s into 3 s, four more into 37 s, beside four busy
// programs on 15 processors.
int threads_beside_other_work(unsigned online, unsigned usable, std::optional<unsigned> elsewhere);

// The encoder's audio context for a decode of `samples` 16 kHz samples, with
// TALVORA_WHISPER_AUDIO_CTX=1: the frames the audio fills (one per 20 ms) and
// kAudioContextMarginFrames of the padding after it, rounded up to a multiple of kAudioContextStep,
// or 0 (the model's whole 30-s view) when that reaches kFullAudioContext. Off by default (0): a
// shorter context cut the encoder's work by about 30% on a 20-s window, but the 10-minute benchmark
// file read with a word error rate of 0.080 against 0.053 with the whole view.
inline constexpr int kFullAudioContext = 1500;
inline constexpr int kAudioContextMarginFrames = 50;  // 1 s
inline constexpr int kAudioContextStep = 64;
int audio_context_frames(std::size_t samples);

// `previous`, else `picked`, each only when it is neither blank nor "auto"; trimmed.
std::optional<std::string> incumbent_language(const LanguageHints& hints);

// Whether a decode that began with the hints `began` and settled on the language `resolved` ("auto"
// when whisper chose) is the decode that beginning with `now` would give: the language decision is
// all a decode takes from its hints, the same incumbent gives the same decision, and a decision that
// settled on the language `now` names is reached from that incumbent too (detection agreeing with it,
// or detection failing and holding it). Lets a window decoded before the one ahead of it finished
// keep its result once the language carried past that window is known.
bool decision_holds(const LanguageHints& began, const LanguageHints& now, std::string_view resolved);

struct DetectedLanguage {
  std::string code;
  float probability = 0.0f;
};

struct LanguageDecision {
  std::optional<std::string> resolved;
  std::string reason;
  bool operator==(const LanguageDecision&) const = default;
};

struct LanguageThresholds {
  double abs = 0.95;
  double ratio = 3.0;
};

// The decision once detection ran. `detected` none: detection failed. `incumbent_probability` none:
// whisper does not know the incumbent's code.
LanguageDecision decide_language(const std::optional<std::string>& incumbent,
                                 std::optional<float> incumbent_probability,
                                 const std::optional<DetectedLanguage>& detected, LanguageThresholds thresholds);

// The decoder's error text for a whisper_full return code.
std::string whisper_full_error(int code);

}  // namespace talvora_offline_lib::pipeline::stt::whisper
