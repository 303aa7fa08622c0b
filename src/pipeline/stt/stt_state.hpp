#pragma once
// The one resident speech engine. The process keeps at most one speech model in memory (a whisper.cpp
// context or a Parakeet engine); file jobs, dictation, the prewarm commands and the transcription test
// all reach it through SttState. Asking for a different model replaces the resident one; an idle
// model is dropped by the watchdog (idle_watchdog.hpp).
//
// Locks, in the order they may nest: the load lock, then the read/write lock on the backend, then
// the last-use mutex. Decodes hold a read guard, so any number run at once on the resident model;
// replacing or unloading takes the write lock and waits for them.
//
//   auto loaded = TRY(stt.ensure_loaded(model_id, path));        // true: it was resident already
//   auto t = TRY(stt.stt_transcribe(model_id, path, std::move(samples), "de", {}, {}, false));
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pipeline/stt/backend.hpp"
#include "pipeline/stt/decode_watch.hpp"
#include "pipeline/stt/transcript.hpp"
#include "pipeline/stt/whisper/decode.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"
#include "util/runtime/sync.hpp"

namespace talvora_offline_lib::pipeline::stt {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// How a loaded model is built from its id and path: a Parakeet engine for ids that begin with
// "parakeet-", a whisper context otherwise. Replaceable in tests.
using BackendLoader = std::function<Result<SpeechBackend>(
    const std::string& model_id, const std::filesystem::path& model_path, std::optional<std::uint32_t> threads)>;

// What the caller adds to a decode: an initial prompt for whisper, or terms for Parakeet's boost.
// Each engine ignores the other's kind.
struct PromptHint {
  std::string text;
};
struct HotwordHint {
  std::vector<std::string> terms;
  // The boost's bonuses for the first piece of a term and for each piece that continues one; none:
  // those of the engine's transcriptions (parakeet::kRootBonus, parakeet::kContinuationBonus).
  std::optional<float> root_bonus;
  std::optional<float> continuation_bonus;
};
using DecodeHint = std::variant<std::monostate, PromptHint, HotwordHint>;

struct SttTranscript {
  std::vector<TranscribedChunk> chunks;
  std::string text;      // chunk texts, trimmed, joined with append_with_space
  std::string language;  // whisper's resolved code, or "auto"
  std::string model_id;
  std::uint64_t inference_ms = 0;  // lock waits and reloads included
  bool gpu_enabled = true;
};

// A job's claim on the engine: (model id, model path).
struct EngineHold {
  std::string model_id;
  std::filesystem::path model_path;
  bool operator==(const EngineHold&) const = default;
};

// How a caller waits for a load: the model's files may lie on a mount that stopped answering
// (TALVORA_MODELS_DIR), so a load runs on a thread of its own, never on a fixed pool, and the caller
// waits with its token and deadline, at most kModelLoadWait. A load left behind is never used.
struct LoadLimits {
  util::runtime::CancellationToken cancel = util::runtime::CancellationToken::never();
  util::runtime::Deadline deadline = util::runtime::kNoDeadline;
};
// The longest wait for one load: the largest model from a slow healthy disk takes well under it.
inline constexpr std::chrono::milliseconds kModelLoadWait = std::chrono::minutes(5);

// None for an empty or blank text and for "auto" in any letter case; else the trimmed text.
std::optional<std::string> parse_language_option(std::string_view language);

class SttState : public std::enable_shared_from_this<SttState> {
 public:
  struct Options {
    MonotonicClock clock;  // empty: std::chrono::steady_clock
    BackendLoader loader;  // empty: the real loader
    // Runs after each ensure_loaded of a transcribe and before the decode takes its guard: lets tests
    // swap the model out at exactly that moment.
    std::function<void()> before_decode;
  };

  SttState();
  explicit SttState(Options options);
  SttState(const SttState&) = delete;
  SttState& operator=(const SttState&) = delete;

  // ---- loading

  // load_speech_model without a thread count. Returns true when the model was resident already.
  Result<bool> ensure_loaded(const std::string& model_id, const std::filesystem::path& model_path,
                             const LoadLimits& limits = {});
  // Makes the model resident, built with `threads` (Parakeet only; 0 counts as 1). A resident Parakeet
  // engine with another thread count is dropped before it is built again. A load that `limits` end
  // first fails with util::outside::run's error, step "load the speech model".
  Result<bool> load_speech_model(std::optional<std::uint32_t> threads, const std::string& model_id,
                                 const std::filesystem::path& model_path, const LoadLimits& limits = {});

  // ---- transcribing

  // The entry of the meeting path, dictation and the transcription test: `language` through
  // parse_language_option as the picked language, no previous language. `watch` as for
  // transcribe_resident.
  Result<SttTranscript> stt_transcribe(const std::string& model_id, const std::filesystem::path& model_path,
                                       std::vector<float> samples, std::optional<std::string_view> language,
                                       std::optional<std::int32_t> threads, DecodeHint hint, bool background,
                                       const DecodeWatch& watch = {}, const LoadLimits& limits = {});
  // File jobs, once per recognition window. Loads the model when needed; a model swapped out before
  // the decode is loaded again, up to three attempts. `watch` follows and may stop the decode.
  Result<SttTranscript> transcribe_resident(const std::string& model_id, const std::filesystem::path& model_path,
                                            std::vector<float> samples, const whisper::LanguageHints& hints,
                                            std::optional<std::int32_t> threads, DecodeHint hint, bool background,
                                            const DecodeWatch& watch = {}, const LoadLimits& limits = {});

  // Frees the resident whisper engine's idle decoding states beyond `keep` (a state holds the
  // model's caches and compute buffers: some 180 MB for base.en). Nothing for Parakeet.
  void trim_idle_decode_states(std::size_t keep);

  // ---- unloading and the idle watchdog

  // Drops the resident model once every running decode has finished.
  void unload_backend();
  // One check of the idle watchdog: drops the model when it has not been used for `ttl` and the
  // prewarm pin is clear. True when it dropped one.
  bool unload_if_idle(std::chrono::steady_clock::duration ttl);
  void set_prewarm_pinned(bool enable);
  bool prewarm_pinned() const { return pinned_.load(); }

  void touch_last_used();
  std::optional<std::chrono::steady_clock::time_point> last_used() const;

  // ---- job holds

  // Taken by a job for as long as it transcribes; prewarming and dictation see it through
  // engine_holder and keep to its model. Dropping the lease removes one matching entry.
  class JobEngineLease {
   public:
    JobEngineLease() = default;
    JobEngineLease(JobEngineLease&& other) noexcept;
    JobEngineLease& operator=(JobEngineLease&& other) noexcept;
    JobEngineLease(const JobEngineLease&) = delete;
    JobEngineLease& operator=(const JobEngineLease&) = delete;
    ~JobEngineLease();
    void release();

   private:
    friend class SttState;
    JobEngineLease(std::weak_ptr<SttState> state, EngineHold hold) : state_(std::move(state)), hold_(std::move(hold)) {}
    std::weak_ptr<SttState> state_;
    EngineHold hold_;
  };
  // Appends the hold. The state must be owned by a shared_ptr.
  JobEngineLease hold_engine(const std::string& model_id, const std::filesystem::path& model_path);
  std::optional<EngineHold> engine_holder() const;

  // ---- read access

  // Runs `fn` with the resident backend (or none) under a read guard. `fn` must not call back into
  // this state: a second read guard would wait behind a queued writer that waits for the first.
  void with_backend(const std::function<void(const SpeechBackend*)>& fn);
  std::optional<std::string> resident_model_id();

 private:
  using Backend = std::optional<SpeechBackend>;

  bool matches(const SpeechBackend& backend, const std::string& model_id, const std::filesystem::path& model_path,
               std::optional<std::uint32_t> threads) const;
  std::chrono::steady_clock::time_point now() const;
  bool idle(std::chrono::steady_clock::duration ttl) const;
  void drop_hold(const EngineHold& hold);

  Options options_;
  util::runtime::RwLock<Backend> backend_;
  mutable std::mutex last_used_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_used_;
  std::atomic<bool> pinned_{false};
  std::mutex load_lock_;
  mutable std::mutex holds_mutex_;
  std::vector<EngineHold> holds_;
};

}  // namespace talvora_offline_lib::pipeline::stt
