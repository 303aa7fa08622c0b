/*
 * Turns one buffer of samples into chunks of timed words and reports progress while it works.
 * whisper_decode hands the work to the compute thread, where decode_here settles the policy,
 * obtains a decoding state, picks the language, runs whisper.cpp and reads the segments back out
 * of the state. During the run whisper.cpp calls back into this code, and those callbacks share
 * one WatchBridge on decode_here's stack. The order matters: overrides come before the policy is
 * used, the language before the parameters are filled, and the state is read before it goes back
 * to the pool. Process-wide atomic counters add up the cost over all decodes.
 */
#include "pipeline/stt/whisper/decode.hpp"

#include <whisper.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "pipeline/stt/hallucination_filter.hpp"
#include "pipeline/stt/tuning.hpp"
#include "pipeline/stt/whisper/context.hpp"
#include "pipeline/stt/whisper/words.hpp"
#include "platform/cpu_load.hpp"
#include "platform/thread_priority.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"
#include "util/runtime/compute_thread.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::pipeline::stt::whisper {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::pipeline::whisper";
constexpr int kMaxThreads = 16;
constexpr double kSampleRate = 16000.0;

// Independent running sums, so relaxed ordering is enough: no other data is published through
// them. Encoder passes are added live, while decodes, decoder steps and threads are added when
// whisper.cpp returns, so a reading taken during a decode can show passes whose decode is not
// counted yet.
std::atomic<std::uint64_t> g_decodes{0};
std::atomic<std::uint64_t> g_encoder_passes{0};
std::atomic<std::uint64_t> g_decoder_steps{0};
std::atomic<std::uint64_t> g_threads{0};
std::atomic<std::uint64_t> g_threads_questions{0};
std::atomic<std::uint64_t> g_threads_told{0};

// Lets a unique_ptr own a state, so an early return frees it unless it was released to the pool
// first.
struct StateFree {
  void operator()(whisper_state* s) const { whisper_free_state(s); }
};
using StatePtr = std::unique_ptr<whisper_state, StateFree>;

// Runs detection on the buffer's first window and weighs it against the incumbent.
LanguageDecision choose_language(whisper_context* ctx, whisper_state* state, std::span<const float> samples,
                                 const LanguageHints& hints, int threads) {
  const LanguageThresholds thresholds{
      tuning::read_f64("TALVORA_WHISPER_LANG_ABS").value_or(0.95),
      tuning::read_f64("TALVORA_WHISPER_LANG_RATIO").value_or(3.0),
  };
  // With the prior switched off no language is resolved, so decode_here passes "auto" and
  // whisper.cpp detects the language itself.
  if (!tuning::read_switch("TALVORA_WHISPER_LANG_PRIOR", true)) return {std::nullopt, "disabled"};

  const std::optional<std::string> incumbent = incumbent_language(hints);
  // Every failure below keeps the incumbent. Without one, resolved stays empty and the decode
  // falls back to "auto".
  const LanguageDecision failed{incumbent, "detect-failed"};
  // Nothing to listen to: detection has no window to look at.
  if (samples.empty()) return failed;
  // An English-only model writes English whatever it is told, and its language tokens were never
  // trained: detection would name a random language. Its answer is English for certain.
  if (!whisper_is_multilingual(ctx)) {
    std::optional<float> incumbent_probability;
    // With the default thresholds, an incumbent "de" gets 0.0 against English at 1.0 and is
    // overridden; "en" agrees. A code whisper.cpp does not know keeps no probability, which
    // decide_language treats as having no incumbent, so the answer is English again.
    if (incumbent && whisper_lang_id(incumbent->c_str()) >= 0) incumbent_probability = *incumbent == "en" ? 1.0f : 0.0f;
    return decide_language(incumbent, incumbent_probability, DetectedLanguage{"en", 1.0f}, thresholds);
  }

  // Detection reads the spectrogram stored in the state, so this has to run first.
  if (const int rc =
          whisper_pcm_to_mel_with_state(ctx, state, samples.data(), static_cast<int>(samples.size()), threads);
      rc != 0) {
    TLOG_DEBUG(kLogTarget, "language detection: pcm_to_mel failed", {"error", rc});
    return failed;
  }
  // Language ids run from 0 to whisper_lang_max_id inclusive, hence the extra element; whisper.cpp
  // writes one probability per id.
  std::vector<float> probs(static_cast<std::size_t>(whisper_lang_max_id()) + 1, 0.0f);
  const int id = whisper_lang_auto_detect_with_state(ctx, state, 0, threads, probs.data());
  if (id < 0) {
    TLOG_DEBUG(kLogTarget, "language detection failed", {"error", id});
    return failed;
  }
  const char* code = whisper_lang_str(id);
  if (!code) return failed;
  // whisper_lang_id gives -1 for an unknown code; the range check turns that into "no probability"
  // instead of an index outside the vector.
  const auto prob_at = [&](int i) -> std::optional<float> {
    if (i < 0 || static_cast<std::size_t>(i) >= probs.size()) return std::nullopt;
    return probs[static_cast<std::size_t>(i)];
  };
  const DetectedLanguage detected{code, prob_at(id).value_or(0.0f)};
  std::optional<float> incumbent_probability;
  if (incumbent) incumbent_probability = prob_at(whisper_lang_id(incumbent->c_str()));
  return decide_language(incumbent, incumbent_probability, detected, thresholds);
}

// Reads the finished segments out of the state, so it must run after a successful decode and
// before the state is lent to another one. A null segment text fails the whole result, while a
// null token text is kept as an empty optional so the token's times still reach segment_words.
Result<std::vector<TranscribedChunk>> collect_chunks(whisper_context* ctx, whisper_state* state) {
  const int n_segments = whisper_full_n_segments_from_state(state);
  std::vector<TranscribedChunk> chunks;
  chunks.reserve(static_cast<std::size_t>(std::max(n_segments, 0)));
  std::vector<WhisperToken> tokens;
  for (int i = 0; i < n_segments; ++i) {
    // Segment times come in units of 10 ms: a value of 250 becomes 2.5 s.
    const double start = static_cast<double>(whisper_full_get_segment_t0_from_state(state, i)) * 0.01;
    const double end = static_cast<double>(whisper_full_get_segment_t1_from_state(state, i)) * 0.01;
    const char* seg_text = whisper_full_get_segment_text_from_state(state, i);
    if (!seg_text) return err(fmt::format("segment {}: Whisper returned a null pointer.", i));

    tokens.clear();
    const int n_tokens = whisper_full_n_tokens_from_state(state, i);
    for (int j = 0; j < n_tokens; ++j) {
      const char* tok_text = whisper_full_get_token_text_from_state(ctx, state, i, j);
      const whisper_token_data data = whisper_full_get_token_data_from_state(state, i, j);
      WhisperToken token{std::nullopt, data.p, data.t0, data.t1, data.t_dtw};
      if (tok_text) token.text = std::string(tok_text);
      tokens.push_back(std::move(token));
    }
    // Invalid UTF-8 is repaired before trimming.
    chunks.push_back(TranscribedChunk{std::string(util::text::trim(util::text::utf8_lossy(seg_text))),
                                      segment_words(tokens, start, end), start, end});
  }
  return chunks;
}

// Carried through whisper.cpp's callbacks as their user data.
struct WatchBridge {
  // Borrowed, like the bridge itself: both must outlive the whisper_full_with_state call, because
  // the callbacks reach them through a raw pointer.
  const DecodeWatch* watch = nullptr;
  double length_s = 0.0;
  // Starts below every real fraction, so that even a first figure of 0.0 would be reported.
  double last = -1.0;
  std::uint64_t encoder_passes = 0;  // one per 30-s view whisper moves through
  std::uint64_t decoder_steps = 0;   // tokens sampled, summed over the decoders of every pass
  double view_start_s = 0.0;         // where whisper.cpp's current 30-s view begins, as it last said
  void report(double fraction) {
    // whisper.cpp may write a segment again after a fall-back pass; the figure only rises.
    if (!watch->progress || !(fraction > last)) return;
    last = fraction;
    watch->progress(fraction);
  }
};

// True asks whisper.cpp to abandon the computation; decode_here then asks the watch again to tell
// a stop from a real failure.
bool on_abort_question(void* data) { return static_cast<WatchBridge*>(data)->watch->stopped(); }

int on_threads_question(void* data) {
  const DecodeWatch* watch = static_cast<WatchBridge*>(data)->watch;
  const int n = watch->threads ? watch->threads() : 0;
  // An answer of zero or less is passed on but left out of both sums, so told divided by questions
  // is the mean of the positive answers: 4, 0 and 6 give 10 over 2, or 5.
  if (n > 0) {
    g_threads_questions.fetch_add(1, std::memory_order_relaxed);
    g_threads_told.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
  }
  return n;
}

bool on_encoder_begin(whisper_context*, whisper_state*, void* data) {
  auto* bridge = static_cast<WatchBridge*>(data);
  // Returning false keeps the encoder from running, and the pass is not counted.
  if (bridge->watch->stopped()) return false;
  ++bridge->encoder_passes;
  g_encoder_passes.fetch_add(1, std::memory_order_relaxed);
  // Reports 0.3 for the first view. On later views the same 0.3 is no longer a rise, so report
  // drops it.
  bridge->report(decode_fraction(true, 0.0, bridge->length_s));
  return true;
}

void on_new_segment(whisper_context*, whisper_state* state, int, void* data) {
  auto* bridge = static_cast<WatchBridge*>(data);
  const int n = whisper_full_n_segments_from_state(state);
  if (n <= 0) return;
  // The end of the last segment marks how far the text reaches; its time is in units of 10 ms.
  const double written = static_cast<double>(whisper_full_get_segment_t1_from_state(state, n - 1)) * 0.01;
  bridge->report(decode_fraction(true, written, bridge->length_s));
}

// Called as whisper.cpp moves its 30-s view on, with the share of the buffer it has moved past. With
// word timing by alignment heads whisper.cpp hands its segments over only for the first view, so this
// is what carries the figure through a long buffer.
void on_progress(whisper_context*, whisper_state*, int percent, void* data) {
  auto* bridge = static_cast<WatchBridge*>(data);
  // Stored before the early return because on_logits adds its token times to it. The percentage is
  // whole, so the position is coarse: in a 600 s buffer each percent is 6 s, and 50 gives 300 s.
  bridge->view_start_s = bridge->length_s * std::clamp(percent, 0, 100) / 100.0;
  if (percent <= 0 || bridge->encoder_passes == 0) return;
  bridge->report(decode_fraction(true, bridge->view_start_s, bridge->length_s));
}

// Called once per decoder and token: counting the calls shows what the fall-back passes cost. The
// newest timestamp token of the sequence (in steps of 20 ms from the view's start) says how far the
// view is written, so the figure also rises while one view is decoded.
void on_logits(whisper_context* ctx, whisper_state*, const whisper_token_data* tokens, int n_tokens, float*,
               void* data) {
  auto* bridge = static_cast<WatchBridge*>(data);
  ++bridge->decoder_steps;
  // Ids above this one are timestamps, and this one itself stands for 0.00 s, which says nothing
  // new and is skipped along with text tokens. The search runs backwards and ends at the newest
  // timestamp. With a view starting at 30 s and an id 250 above the first, 30 + 250 * 0.02 gives
  // 35 s; in a 60 s buffer that is a fraction of about 0.71.
  const whisper_token first_timestamp = whisper_token_beg(ctx);
  for (int i = n_tokens - 1; i >= 0; --i) {
    if (tokens[i].id <= first_timestamp) continue;
    const double written = bridge->view_start_s + (tokens[i].id - first_timestamp) * 0.02;
    // The last view can reach past the end of the audio, so the position is held to the buffer's
    // length.
    bridge->report(decode_fraction(true, std::min(written, bridge->length_s), bridge->length_s));
    return;
  }
}

}  // namespace

// Loads each counter separately, so the six values are not one consistent snapshot while a decode
// is running.
DecodeWork decode_work_so_far() {
  return {g_decodes.load(std::memory_order_relaxed), g_encoder_passes.load(std::memory_order_relaxed),
          g_decoder_steps.load(std::memory_order_relaxed), g_threads.load(std::memory_order_relaxed),
          g_threads_questions.load(std::memory_order_relaxed), g_threads_told.load(std::memory_order_relaxed)};
}

double decode_fraction(bool encoder_started, double written_s, double length_s) {
  if (!encoder_started) return 0.0;
  // Written as a negation so that a NaN length also counts as finished, and so that nothing is
  // divided by zero.
  if (!(length_s > 0.0)) return 1.0;
  const double written = std::clamp(written_s / length_s, 0.0, 1.0);
  // Halfway through writing a 60 s buffer, 30 s gives 0.3 + 0.7 * 0.5 = 0.65.
  return kEncoderShare + (1.0 - kEncoderShare) * written;
}

std::uint64_t policy_rungs(float temperature_inc) {
  // Catches zero, negative and NaN increments alike: only the first temperature is tried.
  if (!(temperature_inc > 0.0f)) return 1;
  std::uint64_t rungs = 0;
  float sum = 0.0f;
  // A float sum stops growing once the increment falls below half its spacing, so the count is
  // capped rather than left to run forever.
  while (sum < 1.000001f && rungs < kRungCountCap) {
    sum += temperature_inc;
    ++rungs;
  }
  return rungs;
}

// A ladder of 0.25 has 5 rungs and stays as it is; 0.1 would need 11, so it is replaced by 0.2. A
// non-positive increment comes back unchanged, since its ladder has one rung.
float bounded_temperature_inc(float temperature_inc) {
  if (!(temperature_inc > 0.0f)) return temperature_inc;
  if (policy_rungs(temperature_inc) <= kMaxTemperatureRungs) return temperature_inc;
  // whisper.cpp walks the same ladder and would never finish building it (nor decoding it).
  return kMinTemperatureInc;
}

// Writes into the caller's policy, so the overrides remain there after the decode. A best_of of 0
// is raised to 1.
void apply_policy_overrides(WhisperDecodePolicy& policy) {
  if (auto v = tuning::read_f32("TALVORA_WHISPER_LOGPROB_THOLD")) policy.logprob_thold = *v;
  if (auto v = tuning::read_u64("TALVORA_WHISPER_BEST_OF")) policy.best_of = std::max<std::uint64_t>(*v, 1);
  if (auto v = tuning::read_f32("TALVORA_WHISPER_TEMPERATURE_INC")) policy.temperature_inc = *v;
  policy.suppress_nst = tuning::read_switch("TALVORA_WHISPER_SUPPRESS_NST", policy.suppress_nst);
  // Runs after the overrides, so it bounds an increment from the environment as well as one the
  // caller set.
  if (const float bounded = bounded_temperature_inc(policy.temperature_inc); bounded != policy.temperature_inc) {
    TLOG_WARN(kLogTarget, "whisper temperature increment too small for the fall-back ladder; using the default",
              {"requested", static_cast<double>(policy.temperature_inc)}, {"used", static_cast<double>(bounded)});
    policy.temperature_inc = bounded;
  }
}

// A requested or configured count is only clamped; the load on the machine is measured just when
// neither is given. The environment value is clamped while still 64 bits wide, so a huge number
// becomes 16 instead of wrapping in the cast.
int decode_thread_count(std::optional<std::int32_t> requested) {
  if (requested) return std::clamp(*requested, 1, kMaxThreads);
  if (const auto fixed = tuning::read_u64("TALVORA_WHISPER_THREADS"))
    return static_cast<int>(std::clamp<std::uint64_t>(*fixed, 1, kMaxThreads));
  const unsigned online = std::thread::hardware_concurrency();
  if (online == 0) return 4;
  const unsigned usable = platform::processors_usable_here().value_or(online);
  return threads_beside_other_work(online, usable, platform::threads_running_elsewhere());
}

// With 16 processors online, 8 usable and 10 threads elsewhere, 8 of those are placed outside, 2
// compete here and 6 threads are returned. With 5 elsewhere all 8 are free; with 20 none is, and
// the floor of 1 applies.
int threads_beside_other_work(unsigned online, unsigned usable, std::optional<unsigned> elsewhere) {
  usable = std::clamp<unsigned>(usable, 1, std::max(online, 1u));
  const unsigned cap = std::min<unsigned>(usable, static_cast<unsigned>(kMaxThreads));
  if (!elsewhere) return static_cast<int>(cap);
  // The system counts other work over every processor; what the processors this thread may not
  // use can hold is taken to run there.
  const unsigned outside = std::max(online, usable) - usable;
  const unsigned here = *elsewhere > outside ? *elsewhere - outside : 0;
  const unsigned free = usable > here ? usable - here : 0;
  return static_cast<int>(std::clamp<unsigned>(free, 1, cap));
}

// A 20 s window has 320000 samples, so 1000 frames; the margin makes 1050 and rounding up gives 17
// * 64 = 1088. At 30 s the sum is 1550, which rounds to 1536 or more and so returns 0, the whole
// view.
int audio_context_frames(std::size_t samples) {
  if (!tuning::read_switch("TALVORA_WHISPER_AUDIO_CTX", false)) return 0;
  constexpr std::size_t kSamplesPerFrame = 320;
  const std::size_t filled = (samples + kSamplesPerFrame - 1) / kSamplesPerFrame;
  const std::size_t wanted = filled + kAudioContextMarginFrames;
  const std::size_t step = kAudioContextStep;
  const std::size_t rounded = (wanted + step - 1) / step * step;
  return rounded >= static_cast<std::size_t>(kFullAudioContext) ? 0 : static_cast<int>(rounded);
}

// A blank or "auto" previous language does not hide the picked one: it counts as absent and the
// search moves on.
std::optional<std::string> incumbent_language(const LanguageHints& hints) {
  auto usable = [](const std::optional<std::string>& code) -> std::optional<std::string> {
    if (!code) return std::nullopt;
    const std::string_view trimmed = util::text::trim(*code);
    if (trimmed.empty() || util::text::iequals_ascii(trimmed, "auto")) return std::nullopt;
    return std::string(trimmed);
  };
  if (auto previous = usable(hints.previous)) return previous;
  return usable(hints.picked);
}

// If a window began with no incumbent and settled on "de", it holds once "de" is carried into it,
// but not once "fr" is. A resolved "auto" can match only through equal incumbents, because
// incumbent_language never returns "auto".
bool decision_holds(const LanguageHints& began, const LanguageHints& now, std::string_view resolved) {
  const std::optional<std::string> before = incumbent_language(began);
  const std::optional<std::string> after = incumbent_language(now);
  return before == after || (after && *after == resolved);
}

// The tests go in order, and each relies on the earlier ones having failed. With the defaults, an
// incumbent at 0.02 loses to a detected 0.97 but is held against 0.90, which misses the absolute
// bar. The ratio matters once that bar is lowered: with abs at 0.5, a detected 0.60 beats an
// incumbent at 0.10 but not one at 0.25, since 0.75 would be needed.
LanguageDecision decide_language(const std::optional<std::string>& incumbent,
                                 std::optional<float> incumbent_probability,
                                 const std::optional<DetectedLanguage>& detected, LanguageThresholds thresholds) {
  if (!detected) return {incumbent, "detect-failed"};
  if (!incumbent || !incumbent_probability) return {detected->code, "no-incumbent"};
  if (detected->code == *incumbent) return {detected->code, "agrees"};
  const double p = detected->probability;
  // A NaN on either side fails the comparison and keeps the incumbent.
  if (p >= thresholds.abs && p >= thresholds.ratio * static_cast<double>(*incumbent_probability))
    return {detected->code, "override"};
  return {incumbent, "held"};
}

std::string whisper_full_error(int code) {
  switch (code) {
    case -1:
      return "whisper full: Failed to calculate the spectrogram for some reason.";
    case 7:
      return "whisper full: Failed to run the encoder.";
    case 8:
      return "whisper full: Failed to run the decoder.";
    default:
      return fmt::format("whisper full: Generic whisper error. Varies depending on the function. Error code: {}", code);
  }
}

namespace {

// Does the whole decode on the current thread. The context is taken by value, so this call shares
// ownership and the raw pointer below stays valid until it returns.
Result<WhisperDecodeResult> decode_here(std::shared_ptr<whisper_context> context, std::span<const float> samples,
                                        const LanguageHints& hints, const std::optional<std::string>& prompt,
                                        std::optional<std::int32_t> threads_requested, bool background,
                                        WhisperDecodePolicy& policy, const DecodeWatch& watch,
                                        WhisperStatePool* states) {
  // Declared first so that it is destroyed last and spans the whole decode, detection included.
  platform::BackgroundPriorityScope priority(background);

  apply_policy_overrides(policy);
  const std::uint64_t rungs = policy_rungs(policy.temperature_inc);
  // The max_passes figure assumes one decoder at the first temperature and best_of at each later
  // one: 5 * (6 - 1) + 1 = 26 with the defaults.
  TLOG_DEBUG(kLogTarget, "whisper decode policy", {"best_of", policy.best_of},
             {"temperature_inc", static_cast<double>(policy.temperature_inc)},
             {"logprob_thold", static_cast<double>(policy.logprob_thold)}, {"suppress_nst", policy.suppress_nst},
             {"rungs", rungs}, {"max_passes", policy.best_of * (rungs - 1) + 1});

  whisper_context* ctx = context.get();
  StatePtr state(states ? states->take() : whisper_init_state(ctx));
  if (!state) return err("create_state: Failed to create a new whisper context.");
  // A decode that ended normally hands its state back for the next one; after a failure it is freed.
  bool keep_state = false;
  // Declared after state and therefore destroyed before it: release empties the unique_ptr in
  // time, so a kept state is not freed as well. Without a pool, or with keep still false, the
  // unique_ptr frees the state.
  struct GiveBack {
    WhisperStatePool* pool;
    StatePtr& state;
    bool& keep;
    ~GiveBack() {
      if (pool && keep) pool->give(state.release());
    }
  } give_back{states, state, keep_state};
  const int threads = decode_thread_count(threads_requested);

  // Comes before the check for an empty buffer, so that an empty result still carries the language
  // and the reason.
  const LanguageDecision language = choose_language(ctx, state.get(), samples, hints, threads);
  TLOG_DEBUG(kLogTarget, "whisper decode language", {"resolved", language.resolved.value_or("auto")},
             {"reason", language.reason}, {"audio_s", static_cast<double>(samples.size()) / kSampleRate},
             {"picked", hints.picked.value_or("-")}, {"previous", hints.previous.value_or("-")});

  WhisperDecodeResult result{{}, language.resolved, language.reason};
  if (samples.empty()) {
    keep_state = true;
    return result;
  }

  // A named local because params.language only points into it; it has to live until whisper.cpp
  // returns.
  const std::string decoding_language = language.resolved.value_or("auto");
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  // Capped at 1048576 while still 64 bits wide, so the cast to int cannot overflow.
  params.greedy.best_of = static_cast<int>(std::min<std::uint64_t>(policy.best_of, 1u << 20));
  params.n_threads = threads;
  params.translate = false;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  // Makes whisper.cpp fill in the token times that collect_chunks passes to segment_words.
  params.token_timestamps = true;
  params.language = decoding_language.c_str();
  // A NUL inside the prompt ends it: whisper.cpp reads C strings.
  if (prompt && !prompt->empty()) params.initial_prompt = prompt->c_str();
  params.suppress_nst = policy.suppress_nst;
  params.temperature_inc = policy.temperature_inc;
  params.logprob_thold = policy.logprob_thold;
  params.audio_ctx = audio_context_frames(samples.size());

  WatchBridge bridge{&watch, static_cast<double>(samples.size()) / kSampleRate};
  params.abort_callback = on_abort_question;
  params.abort_callback_user_data = &bridge;
  params.encoder_begin_callback = on_encoder_begin;
  params.encoder_begin_callback_user_data = &bridge;
  params.new_segment_callback = on_new_segment;
  params.new_segment_callback_user_data = &bridge;
  params.progress_callback = on_progress;
  params.progress_callback_user_data = &bridge;
  params.logits_filter_callback = on_logits;
  params.logits_filter_callback_user_data = &bridge;
  // Installed only when the caller supplies a thread function; otherwise the decode keeps the
  // count set in n_threads.
  if (watch.threads) {
    params.n_threads_callback = on_threads_question;
    params.n_threads_callback_user_data = &bridge;
  }

  // Language detection runs without an abort callback, so a stop requested meanwhile takes effect
  // here, before the long call. Nothing is added to the decode counters, and the state is freed
  // rather than kept.
  if (watch.stopped()) return err(std::string(kDecodeStopped));
  const auto began = std::chrono::steady_clock::now();
  const int rc = whisper_full_with_state(ctx, state.get(), params, samples.data(), static_cast<int>(samples.size()));
  // Counted before the result is examined, so stopped and failed decodes add their cost too.
  g_decodes.fetch_add(1, std::memory_order_relaxed);
  g_decoder_steps.fetch_add(bridge.decoder_steps, std::memory_order_relaxed);
  g_threads.fetch_add(static_cast<std::uint64_t>(threads), std::memory_order_relaxed);
  TLOG_DEBUG(kLogTarget, "whisper decode finished", {"audio_s", bridge.length_s}, {"audio_ctx", params.audio_ctx},
             {"threads", threads}, {"encoder_passes", bridge.encoder_passes}, {"decoder_steps", bridge.decoder_steps},
             {"ms", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count()});
  // A stop shows as an encoder or decoder failure, or as an early end with what was written so far.
  if (watch.stopped()) return err(std::string(kDecodeStopped));
  if (rc != 0) return err(whisper_full_error(rc));
  // Set as soon as whisper.cpp has succeeded, so the state returns to the pool even if collecting
  // the chunks fails.
  keep_state = true;
  bridge.report(1.0);

  // TRY returns early with the error when a segment cannot be read. The state is still held here;
  // it goes back to the pool only as the function returns.
  result.chunks = hallucination_filter(TRY(collect_chunks(ctx, state.get())));
  return result;
}

}  // namespace

Result<WhisperDecodeResult> whisper_decode(std::shared_ptr<whisper_context> context, std::span<const float> samples,
                                           const LanguageHints& hints, const std::optional<std::string>& prompt,
                                           std::optional<std::int32_t> threads_requested, bool background,
                                           WhisperDecodePolicy& policy, const DecodeWatch& watch,
                                           WhisperStatePool* states) {
  // On the one compute thread, which keeps the process to one OpenMP team (see compute_thread.hpp).
  try {
    // The lambda captures by reference, which works because the caller waits for the result:
    // samples, hints, policy and watch stay alive throughout.
    return util::runtime::run_on_compute_thread([&] {
      return decode_here(std::move(context), samples, hints, prompt, threads_requested, background, policy, watch,
                         states);
    });
  } catch (...) {
    // An exception from the decode becomes an ordinary error, so callers have only the Result to
    // check.
    return err(fmt::format("whisper decode: {}", util::runtime::task_failure_cause(std::current_exception())));
  }
}

}  // namespace talvora_offline_lib::pipeline::stt::whisper
