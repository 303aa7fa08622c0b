/*
 * Loads, shares, decodes with and drops one resident speech model. A transcription first makes the
 * model resident, then takes a read guard, checks that the model is still the wanted one, and
 * decodes under that guard. Loads run one at a time and take the write lock only to clear or swap
 * the slot, so decodes on another model go on while a new one is built. Each use refreshes the
 * last-use time, which the idle check reads before it drops the model. Job holds are a separate
 * list under their own mutex and do not block an unload.
 */
#include "pipeline/stt/stt_state.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "pipeline/stt/load_step.hpp"
#include "pipeline/stt/whisper/context.hpp"
#include "pipeline/stt/parakeet/engine.hpp"
#include "platform/thread_priority.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::pipeline::stt {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::pipeline::stt";
// Attempts 1 and 2 may go round again after a swap; the third gives the error.
constexpr int kTranscribeAttempts = 3;

// Component-wise path equality ("a//b" equals "a/b"; no file-system access).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return a.compare(b) == 0; }

}  // namespace

// The reference points into `backend`, so a caller that reads the resident model must keep its
// guard for as long as it uses the result.
const std::string& backend_model_id(const SpeechBackend& backend) {
  // The spelled-out return type matters: without it the lambda would return a copy, and the outer
  // reference would dangle.
  return std::visit([](const auto& b) -> const std::string& { return b.model_id; }, backend);
}

const std::filesystem::path& backend_model_path(const SpeechBackend& backend) {
  return std::visit([](const auto& b) -> const std::filesystem::path& { return b.model_path; }, backend);
}

// Only the ends are trimmed and the letter case stays: " DE " gives "DE", while " Auto " gives
// none.
std::optional<std::string> parse_language_option(std::string_view language) {
  const std::string_view trimmed = util::text::trim(language);
  if (trimmed.empty() || util::text::iequals_ascii(trimmed, "auto")) return std::nullopt;
  return std::string(trimmed);
}

SttState::SttState() : SttState(Options{}) {}

SttState::SttState(Options options) : options_(std::move(options)) {
  // The load calls the loader without a check, and an empty std::function would throw there. The
  // clock may stay empty because now() tests it.
  if (!options_.loader) options_.loader = load_speech_backend;
}

std::chrono::steady_clock::time_point SttState::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

// A read guard is enough: it keeps the engine in place, and the pool guards its free list with its
// own mutex. States taken by running decodes are not in that list, so they are never freed here.
void SttState::trim_idle_decode_states(std::size_t keep) {
  auto guard = backend_.read();
  if (!*guard) return;
  if (const auto* w = std::get_if<WhisperBackend>(&**guard); w && w->states) w->states->trim(keep);
}

void SttState::touch_last_used() {
  // The clock is read before the mutex is taken, so a clock from the options never runs under it.
  const auto t = now();
  std::lock_guard lock(last_used_mutex_);
  last_used_ = t;
}

std::optional<std::chrono::steady_clock::time_point> SttState::last_used() const {
  std::lock_guard lock(last_used_mutex_);
  return last_used_;
}

// No thread count means that any will do. A request for 0 threads matches a Parakeet engine built
// with 1, and a whisper context matches whatever count is asked for.
bool SttState::matches(const SpeechBackend& backend, const std::string& model_id,
                       const std::filesystem::path& model_path, std::optional<std::uint32_t> threads) const {
  if (backend_model_id(backend) != model_id || !same_path(backend_model_path(backend), model_path)) return false;
  if (!threads) return true;
  // Only a Parakeet engine is tied to the thread count it was built with.
  if (const auto* p = std::get_if<ParakeetBackend>(&backend)) return p->threads == std::max<std::uint32_t>(*threads, 1);
  return true;
}

Result<bool> SttState::ensure_loaded(const std::string& model_id, const std::filesystem::path& model_path,
                                     const LoadLimits& limits) {
  // Without a thread count a resident Parakeet engine is kept as it is, so a transcription never
  // rebuilds one that was loaded with a chosen count.
  return load_speech_model(std::nullopt, model_id, model_path, limits);
}

Result<bool> SttState::load_speech_model(std::optional<std::uint32_t> threads, const std::string& model_id,
                                         const std::filesystem::path& model_path, const LoadLimits& limits) {
  // The last use is refreshed while the read guard is held. An idle check waiting for the write
  // lock then sees the new time and leaves the model alone.
  auto resident_matches = [&] {
    auto guard = backend_.read();
    if (!*guard || !matches(**guard, model_id, model_path, threads)) return false;
    touch_last_used();
    return true;
  };
  if (resident_matches()) return true;

  // Held until the new model is in its slot, so two callers that want the same model build it
  // once: the second finds it resident in the check below.
  std::lock_guard load(load_lock_);
  // Another caller may have loaded it while this one waited for the load lock.
  if (resident_matches()) return true;

  std::optional<std::string> replacing;
  bool same_model_other_threads = false;
  {
    // The guard ends with this block. Keeping it would make the write lock below wait for this
    // very thread.
    auto guard = backend_.read();
    if (*guard) {
      replacing = backend_model_id(**guard);
      same_model_other_threads =
          backend_model_id(**guard) == model_id && same_path(backend_model_path(**guard), model_path);
    }
  }
  // Never two copies of one model in memory: the old one goes before the new one is built. A
  // different model stays resident (and usable) until its replacement is ready.
  if (same_model_other_threads) {
    // Waits for decodes on the old engine. If the load then fails, no model is resident and the
    // next call starts from an empty slot.
    auto guard = backend_.write();
    guard->reset();
  }

  TLOG_INFO(kLogTarget, "stt: loading speech model", {"model_id", model_id}, {"replacing", replacing.value_or("none")},
            {"threads", threads ? std::to_string(*threads) : std::string("default")});
  // The thread owns what it reads: a load left behind at the limit ends on its own and is dropped.
  SpeechBackend loaded = TRY(util::outside::run_result(
      "load the speech model",
      [loader = options_.loader, id = model_id, path = model_path, t = threads]() -> Result<SpeechBackend> {
        // An exception from the loader becomes an error result here, inside the function that runs
        // on the other thread, so callers see one kind of failure.
        try {
          return loader(id, path, t);
        } catch (...) {
          return err(fmt::format("load: {}", util::runtime::task_failure_cause(std::current_exception())));
        }
      },
      limits.cancel, limits.deadline, kModelLoadWait, "the wait for the speech model ended"));

  {
    // Reached only after a successful load; a failed one has returned above and left a different
    // resident model in place. The write lock waits for decodes on the old model, which the
    // assignment then destroys.
    auto guard = backend_.write();
    *guard = std::move(loaded);
    // Set before the write lock is released, so an idle check cannot judge the new model by the
    // old model's last use.
    touch_last_used();
  }
  return false;
}

Result<SttTranscript> SttState::stt_transcribe(const std::string& model_id, const std::filesystem::path& model_path,
                                               std::vector<float> samples, std::optional<std::string_view> language,
                                               std::optional<std::int32_t> threads, DecodeHint hint, bool background,
                                               const DecodeWatch& watch, const LoadLimits& limits) {
  whisper::LanguageHints hints;
  // A missing language and "auto" both leave `picked` empty.
  if (language) hints.picked = parse_language_option(*language);
  return transcribe_resident(model_id, model_path, std::move(samples), hints, threads, std::move(hint), background,
                             watch, limits);
}

Result<SttTranscript> SttState::transcribe_resident(const std::string& model_id,
                                                    const std::filesystem::path& model_path, std::vector<float> samples,
                                                    const whisper::LanguageHints& hints,
                                                    std::optional<std::int32_t> threads, DecodeHint hint,
                                                    bool background, const DecodeWatch& watch,
                                                    const LoadLimits& limits) {
  // Taken once, before the loop, so that the reported time covers every attempt.
  const auto started = now();
  for (int attempt = 1;; ++attempt) {
    // No guard is held when this returns, so another caller can replace or unload the model before
    // the read lock below. That gap is why the match is checked again under the guard.
    TRY(ensure_loaded(model_id, model_path, limits));
    if (options_.before_decode) options_.before_decode();

    auto guard = backend_.read();
    if (!*guard || !matches(**guard, model_id, model_path, std::nullopt)) {
      TLOG_WARN(kLogTarget, "stt: the speech model was replaced before the decode; loading it again",
                {"model_id", model_id});
      // `continue` leaves the scope of the guard and so releases it; the next load could not get
      // the write lock otherwise. Samples and hint have not been moved yet and serve the next
      // attempt.
      if (attempt < kTranscribeAttempts) continue;
      return err(fmt::format("{}, kept being replaced by another speech model", model_id));
    }

    std::vector<TranscribedChunk> chunks;
    std::optional<std::string> language;
    if (const auto* w = std::get_if<WhisperBackend>(&**guard)) {
      const std::optional<std::string> prompt =
          std::holds_alternative<PromptHint>(hint) ? std::optional(std::get<PromptHint>(hint).text) : std::nullopt;
      whisper::WhisperDecodePolicy policy;
      // Runs while this frame holds the guard, which keeps both the context and the state pool
      // alive. `threads` is used on this path only.
      auto decoded = TRY(whisper::whisper_decode(w->context, samples, hints, prompt, threads, background, policy, watch,
                                                  w->states.get()));
      chunks = std::move(decoded.chunks);
      language = std::move(decoded.resolved);
    } else {
      std::vector<std::string> hotwords;
      float root_bonus = parakeet::kRootBonus;
      float continuation_bonus = parakeet::kContinuationBonus;
      if (auto* h = std::get_if<HotwordHint>(&hint)) {
        hotwords = std::move(h->terms);
        // A bonus that the hint leaves out keeps the engine's default, each one separately.
        root_bonus = h->root_bonus.value_or(root_bonus);
        continuation_bonus = h->continuation_bonus.value_or(continuation_bonus);
      }
      // The guard travels with the decode to the blocking pool: nothing can replace or unload the
      // engine under it.
      chunks = TRY(util::runtime::run_blocking(
          "transcribe",
          [guard = std::move(guard), samples = std::move(samples), hotwords = std::move(hotwords),
           root_bonus, continuation_bonus, background, &watch]() -> Result<std::vector<TranscribedChunk>> {
            // Created inside the lambda so that it covers the pool thread that decodes, not the
            // caller's, and ends with the decode.
            platform::BackgroundPriorityScope priority(background);
            const auto& engine = *std::get<ParakeetBackend>(**guard).engine;
            const auto boost =
                parakeet::build_hotword_boost(engine, hotwords, root_bonus, continuation_bonus);
            return parakeet::parakeet_transcribe(engine, samples, boost ? &*boost : nullptr, &watch);
          }));
    }

    // Idle time counts from the end of the decode, so a long one does not use up the TTL.
    touch_last_used();
    SttTranscript out;
    // Must come before the chunks are moved out. " Hello" and " world" give "Hello world".
    for (const auto& chunk : chunks) append_with_space(out.text, util::text::trim(chunk.text));
    out.chunks = std::move(chunks);
    // Parakeet sets no language, so its transcripts say "auto".
    out.language = language.value_or("auto");
    out.model_id = model_id;
    const auto elapsed = now() - started;
    // A clock from the options may step back; a negative span would wrap to a huge unsigned
    // number, so it counts as 0. Fractions are cut: 2.9 ms gives 2.
    out.inference_ms =
        elapsed.count() > 0
            ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())
            : 0;
    out.gpu_enabled = true;
    return out;
  }
}

// Looks at neither the pin nor the job holds. A job that still transcribes loads the model again
// with its next call.
void SttState::unload_backend() {
  {
    auto guard = backend_.write();
    guard->reset();
  }
  TLOG_INFO(kLogTarget, "stt: backend unloaded on request");
}

bool SttState::idle(std::chrono::steady_clock::duration ttl) const {
  const auto t = now();
  std::lock_guard lock(last_used_mutex_);
  // With no use recorded there is nothing to measure from, so the model does not count as idle.
  if (!last_used_) return false;
  // Another thread may store a later time after `t` was read; the difference then counts as zero
  // instead of going negative.
  const auto elapsed = t > *last_used_ ? t - *last_used_ : std::chrono::steady_clock::duration::zero();
  return elapsed >= ttl;
}

bool SttState::unload_if_idle(std::chrono::steady_clock::duration ttl) {
  if (pinned_.load()) return false;
  // A cheap first test without the write lock, so that a check on a busy model does not queue
  // behind its decodes.
  if (!idle(ttl)) return false;
  auto guard = backend_.write();
  if (!*guard) return false;
  // A decode that ended while the write lock was awaited has refreshed the last use; a pin set
  // meanwhile keeps the model too.
  if (!idle(ttl) || pinned_.load()) return false;
  guard->reset();
  TLOG_INFO(kLogTarget, "stt: idle TTL elapsed — backend unloaded, RAM freed",
            {"ttl_secs", std::chrono::duration_cast<std::chrono::seconds>(ttl).count()});
  return true;
}

void SttState::set_prewarm_pinned(bool enable) {
  // Only sets the flag: it loads nothing, and clearing it leaves the model until a later idle
  // check.
  pinned_.store(enable);
  TLOG_INFO(kLogTarget, "stt: prewarm pin set", {"enable", enable});
}

SttState::JobEngineLease SttState::hold_engine(const std::string& model_id, const std::filesystem::path& model_path) {
  EngineHold hold{model_id, model_path};
  {
    std::lock_guard lock(holds_mutex_);
    holds_.push_back(hold);
  }
  // The lease keeps a weak pointer, so it does not prolong the state's life. Without a shared
  // owner that pointer is empty, and the entry just added could never be removed through the
  // lease.
  return JobEngineLease(weak_from_this(), std::move(hold));
}

std::optional<EngineHold> SttState::engine_holder() const {
  std::lock_guard lock(holds_mutex_);
  if (holds_.empty()) return std::nullopt;
  // The oldest hold wins: with A taken before B this gives A, and B once A is released.
  return holds_.front();
}

// Two jobs on one model add two equal entries. Erasing just one keeps the other job's claim, and
// which of the two goes makes no difference.
void SttState::drop_hold(const EngineHold& hold) {
  std::lock_guard lock(holds_mutex_);
  const auto it = std::find_if(holds_.begin(), holds_.end(), [&](const EngineHold& h) {
    return h.model_id == hold.model_id && same_path(h.model_path, hold.model_path);
  });
  if (it != holds_.end()) holds_.erase(it);
}

SttState::JobEngineLease::JobEngineLease(JobEngineLease&& other) noexcept
    : state_(std::move(other.state_)), hold_(std::move(other.hold_)) {
  // The source must end up without a state, or its destructor would remove the entry that this
  // lease now stands for.
  other.state_.reset();
}

SttState::JobEngineLease& SttState::JobEngineLease::operator=(JobEngineLease&& other) noexcept {
  if (this != &other) {
    // Gives up the lease's own hold first; overwriting it would leave its entry in the list for
    // good.
    release();
    state_ = std::move(other.state_);
    hold_ = std::move(other.hold_);
    other.state_.reset();
  }
  return *this;
}

SttState::JobEngineLease::~JobEngineLease() { release(); }

// May be called repeatedly: the first call clears the pointer, so later ones and the destructor do
// nothing. A state that is already gone needs no removal.
void SttState::JobEngineLease::release() {
  if (auto state = state_.lock()) state->drop_hold(hold_);
  state_.reset();
}

void SttState::with_backend(const std::function<void(const SpeechBackend*)>& fn) {
  auto guard = backend_.read();
  // The pointer is good only during the call, since the guard ends right after it.
  fn(*guard ? &**guard : nullptr);
}

std::optional<std::string> SttState::resident_model_id() {
  auto guard = backend_.read();
  if (!*guard) return std::nullopt;
  // Returned as a copy, because the id inside the backend may vanish once the guard is gone.
  return backend_model_id(**guard);
}

}  // namespace talvora_offline_lib::pipeline::stt
