/*
 * Ends a dictation utterance and turns its staged audio into text. Stop checks the phase and the
 * amount of speech under the manager's lock, moves the samples out and hands them to a background
 * task. That task prepares the engine and decodes with the lock released, then takes the lock
 * again to decide whether its outcome still counts. Phase, generation and the cancelled flag are
 * the shared state that lets stop, cancel and the running task agree. Events that carry a result
 * or an error are sent after the lock is released.
 */
#include "dictation/transcribe.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "app/event_sink.hpp"
#include "dictation/endings.hpp"
#include "llm/dispatch.hpp"
#include "llm/provider.hpp"
#include "models/catalog.hpp"
#include "models/engine_choice.hpp"
#include "models/models_folder.hpp"
#include "pipeline/decode.hpp"
#include "pipeline/stt/decode_watch.hpp"
#include "pipeline/stt/stt_state.hpp"
#include "pipeline/text_rules.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"
#include "util/text.hpp"
#include "vocabulary/language.hpp"

namespace talvora_offline_lib::dictation {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::string_view kLogTarget = "talvora_offline_lib::dictation::transcribe";

// Reads the steady clock, so a change of the wall clock during a load or decode cannot distort the
// figure. Fractions of a millisecond are cut off.
std::uint64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

// Characters (code points) of a UTF-8 text: every byte that does not continue a sequence.
std::size_t char_count(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx. For "é" (0xC3 0xA9) the first byte masks to 0xC0
  // and counts, the second masks to 0x80 and does not, so the answer is 1 rather than 2.
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

DictationError internal(std::string text) { return DictationError{DictationError::Internal{std::move(text)}}; }

}  // namespace

// The ordered JSON type keeps keys in insertion order, so the order of these assignments is the
// order in the payload.
Json result_event(const DictationResult& r) {
  Json j = Json::object();
  j["event"] = "result";
  j["text"] = r.text;
  j["language"] = r.language;
  Json words = Json::array();
  for (const auto& w : r.words) words.push_back(transcript::to_json(w));
  j["words"] = std::move(words);
  j["duration_s"] = r.duration_s;
  j["inference_ms"] = r.inference_ms;
  return j;
}

Json error_event(std::string_view title, std::string_view message) {
  Json j = Json::object();
  j["event"] = "error";
  j["title"] = title;
  j["message"] = message;
  return j;
}

// A missing sink is reported as an error instead of being dereferenced, and callers decide whether
// that matters.
Status emit_dictation_event(DictationServices& app, const Json& event) {
  if (!app.events) return err("no event sink");
  app.events->emit("dictation-event", event);
  return {};
}

// A failed send is only logged, because the callers are already on an error path and have nobody
// else to tell.
void emit_dictation_error(DictationServices& app, std::string_view title, std::string_view message) {
  if (auto sent = emit_dictation_event(app, error_event(title, message)); !sent)
    TLOG_ERROR(kLogTarget, fmt::format("dictation: emit_error failed: {}", sent.error()));
}

// The phase decides first: idle and aborted have nothing to stop, and inferring means an earlier
// stop already took the audio. What remains is a session that is starting or listening.
Expected<void, DictationError> dictation_manager_stop(const std::shared_ptr<DictationManager>& manager) {
  auto guard = manager->lock();
  DictationInner& g = manager->inner();
  if (g.phase == DictationPhase::idle || g.phase == DictationPhase::aborted)
    return std::unexpected(DictationError{DictationError::NotActive{}});
  if (g.phase == DictationPhase::inferring) return std::unexpected(DictationError{DictationError::AlreadyActive{}});

  g.stop_mic();
  // Each speech frame counts as 32 ms, which is 512 samples at 16 kHz; 10 frames make 320 ms.
  // Speech of exactly min_speech_ms passes, since the test below is strict.
  const std::uint64_t speech_ms = g.speech_frames * 32;
  if (speech_ms < g.min_speech_ms) {
    const Hint hint = g.phase == DictationPhase::starting
                          ? ending_hint(DictationEnding::StoppedBeforeSound, g.peak_level)
                          : ending_hint(DictationEnding::TooShort, g.peak_level);
    g.samples.clear();
    // The shared pointer keeps the services alive for the error event sent after the unlock. A
    // session that has no context yet falls back to the manager's own services.
    std::shared_ptr<DictationServices> app = g.session_ctx ? g.session_ctx->app : manager->services();
    // Copied while the lock is held, because g must not be read after the unlock below.
    const std::uint64_t min_ms = g.min_speech_ms;
    emit_dictation_state(g, DictationPhase::aborted);
    guard.unlock();
    TLOG_INFO(kLogTarget, fmt::format("dictation: stopped with {} ms of speech: {}", speech_ms, hint.title));
    emit_dictation_error(*app, hint.title, hint.message);
    return std::unexpected(DictationError{DictationError::TooShort{speech_ms, min_ms}});
  }

  // Moving hands the whole buffer over without a copy. The member is then set to a known empty
  // state and given room for 65,536 samples, about 4.1 s at 16 kHz, before it has to grow again.
  std::vector<float> samples = std::move(g.samples);
  g.samples = {};
  g.samples.reserve(65'536);
  // Set before the lock is released, so a second stop that arrives now sees inferring and is
  // refused instead of starting another transcription.
  emit_dictation_state(g, DictationPhase::inferring);
  if (!g.session_ctx) return std::unexpected(internal("stop: no session context"));
  // A copy, because another thread may change the session's context once the lock is released.
  DictationSessionCtx ctx = *g.session_ctx;
  guard.unlock();
  spawn_dictation_transcription(manager, std::move(ctx), std::move(samples));
  return {};
}

void dictation_manager_cancel(DictationManager& manager) {
  auto guard = manager.lock();
  DictationInner& g = manager.inner();
  g.stop_mic();
  if (g.phase == DictationPhase::inferring) {
    // The samples already belong to the running task, so it can only be told to drop its outcome.
    // The early return skips the session reset; the task reads this flag when it finishes and
    // clears it itself.
    g.cancelled = true;
    emit_dictation_state(g, DictationPhase::aborted);
    return;
  }
  emit_dictation_state(g, DictationPhase::aborted);
  reset_dictation_session(g);
}

void spawn_dictation_transcription(std::shared_ptr<DictationManager> manager, DictationSessionCtx ctx,
                                   std::vector<float> samples) {
  // Bound before ctx is moved into the lambda. The reference names the services object, not the
  // pointer in ctx, so the move does not invalidate it.
  DictationServices& app = *ctx.app;
  spawn_dictation_task(app, "dictation transcription",
                       [manager = std::move(manager), ctx = std::move(ctx), samples = std::move(samples)](
                           const util::runtime::CancellationToken& stop) mutable {
                         run_dictation_transcription(manager, ctx, std::move(samples), stop);
                       });
}

void run_dictation_transcription(const std::shared_ptr<DictationManager>& manager, const DictationSessionCtx& ctx,
                                 std::vector<float> samples, const util::runtime::CancellationToken& stop) {
  // Runs without the lock, so stop and cancel can still get in during a long load or decode.
  // Everything they may have changed is checked afterwards.
  auto outcome = transcribe_dictation(ctx, std::move(samples), stop);

  auto guard = manager->lock();
  DictationInner& g = manager->inner();
  if (stop.is_cancelled()) {
    TLOG_INFO(kLogTarget, "dictation: result suppressed (shutting down)");
    return;
  }
  // Compared before the cancelled flag is touched: if a newer session has taken over, the flag is
  // no longer this task's to clear.
  if (g.generation != ctx.session_id) {
    TLOG_INFO(kLogTarget, "dictation: result suppressed (session replaced)");
    return;
  }
  // Read and cleared in one step, so the mark cannot carry over and drop a later transcription.
  const bool was_cancelled = std::exchange(g.cancelled, false);
  if (was_cancelled) {
    TLOG_INFO(kLogTarget, "dictation: result suppressed (cancelled mid-inference)");
    return;
  }
  if (outcome) {
    // Phase and deliverable text change under the lock and before the result event, so a front end
    // that reacts to the event at once finds both in place.
    emit_dictation_state(g, DictationPhase::idle);
    // Only this text may be pasted, and only once.
    g.deliverable_text = outcome->text;
    TLOG_INFO(kLogTarget, "dictation: emitting dictation-event result", {"text_chars", char_count(outcome->text)});
    guard.unlock();
    if (auto sent = emit_dictation_event(*ctx.app, result_event(*outcome)); !sent)
      TLOG_ERROR(kLogTarget, fmt::format("dictation: emit_result failed: {}", sent.error()));
    return;
  }
  emit_dictation_state(g, DictationPhase::aborted);
  const std::string message = outcome.error().text();
  guard.unlock();
  TLOG_ERROR(kLogTarget, fmt::format("dictation: whisper failed: {}", message));
  emit_dictation_error(*ctx.app, "Dictation failed", message);
}

Expected<DictationResult, DictationError> transcribe_dictation(const DictationSessionCtx& ctx,
                                                               std::vector<float> samples,
                                                               const util::runtime::CancellationToken& stop) {
  if (samples.empty()) return std::unexpected(internal("transcribe_dictation called with empty buffer"));
  if (!ctx.stt) return std::unexpected(internal("no speech engine"));
  DictationResult result;
  // At 16,000 samples per second, 40,000 samples give 2.5 s. This must come before the samples are
  // moved into the decode.
  result.duration_s = static_cast<double>(samples.size()) / 16000.0;

  const auto load_start = std::chrono::steady_clock::now();
  const EngineChoice choice = TRY(prepare_dictation_engine(*ctx.app, *ctx.stt, stop));
  const std::uint64_t load_wait_ms = ms_since(load_start);

  // Needs the samples too, so it also precedes the move. The returned factor is used only in the
  // closing log line.
  const float gain = pipeline::normalize_gain(samples);

  const auto infer_start = std::chrono::steady_clock::now();
  // Shutdown ends the decode between the engine's steps instead of waiting for all of it.
  const pipeline::stt::DecodeWatch watch{.stop = [&stop] { return stop.is_cancelled(); }};
  auto transcript = ctx.stt->stt_transcribe(choice.model_id, choice.model_path, std::move(samples), std::nullopt,
                                            std::nullopt, {}, false, watch, {stop, util::runtime::kNoDeadline});
  if (!transcript) return std::unexpected(internal("transcribe: " + transcript.error()));
  // Covers the decode call alone; the time spent preparing the engine is kept apart in
  // load_wait_ms.
  result.inference_ms = ms_since(infer_start);

  std::vector<pipeline::stt::TranscribedChunk> chunks = std::move(transcript->chunks);
  // For these models the language is worked out from the text instead of taken from the
  // transcript. Detection looks at all chunks joined, before filler words are removed, because the
  // removal needs the language.
  if (choice.model_id.starts_with("parakeet-")) {
    std::string joined;
    for (const auto& c : chunks) pipeline::stt::append_with_space(joined, util::text::trim(c.text));
    auto detected = vocabulary::detect_text_language(joined);
    // Maltese is outside the detector's answers here.
    result.language = detected && *detected != "mt" ? *detected : "auto";
    chunks = pipeline::strip_filler_words(std::move(chunks), result.language);
  } else {
    result.language = transcript->language;
  }
  // The text is put together from the chunks as they stand now, so for parakeet models it reflects
  // the filler removal.
  for (const auto& c : chunks) {
    pipeline::stt::append_with_space(result.text, util::text::trim(c.text));
    result.words.insert(result.words.end(), c.words.begin(), c.words.end());
  }
  TLOG_INFO(kLogTarget, "dictation: transcription finished", {"model_id", choice.model_id},
            {"language", result.language}, {"gain", static_cast<double>(gain)}, {"duration_s", result.duration_s},
            {"load_wait_ms", load_wait_ms}, {"inference_ms", result.inference_ms},
            {"text_chars", char_count(result.text)}, {"word_count", result.words.size()});
  return result;
}

Expected<EngineChoice, DictationError> prepare_dictation_engine(DictationServices& app, pipeline::stt::SttState& stt,
                                                                 const util::runtime::CancellationToken& stop) {
  EngineChoice choice;
  // The holder's id and path are taken as they are, so this branch never looks at the models
  // folder.
  if (auto hold = stt.engine_holder()) {
    choice.model_id = hold->model_id;
    choice.model_path = hold->model_path;
    TLOG_INFO(kLogTarget, "dictation: a job holds the engine; dictating on its model", {"model_id", choice.model_id});
  } else {
    // The models folder may lie on a mount that stopped answering: one look, waited for with `stop`.
    auto looked = util::outside::run(
        "look at the models folder",
        [settings = app.settings, data_dir = app.data_dir]() -> Expected<EngineChoice, DictationError> {
          EngineChoice found;
          const models::ModelInstalledFn installed = [&](std::string_view id) {
            return models::model_installed(data_dir, id);  // runs inside a wait on the models folder
          };
          found.model_id = models::resolve_job_engine(settings.get(), installed, {});
          const models::ModelEntry* entry = models::catalog_entry(found.model_id);
          // A resolved id without a catalog entry has no file name to build a path from.
          if (!entry) return std::unexpected(internal(fmt::format("{} missing from model registry", found.model_id)));
          auto folder = models::models_dir(data_dir);  // runs inside a wait on the models folder
          if (!folder) return std::unexpected(internal("model_path: " + folder.error()));
          found.model_path = *folder / std::string(entry->filename);
          // Asked again for the chosen model, so the resolver's answer alone is not taken as proof
          // that its files are there. A failed check becomes an Internal error, while a clear no
          // becomes WhisperMissing with its own text.
          auto present = models::model_installed(data_dir, found.model_id);  // runs inside a wait on the models folder
          if (!present) return std::unexpected(internal("model_files_present: " + present.error()));
          if (!*present)
            return std::unexpected(DictationError{DictationError::WhisperMissing{
                models::not_downloaded_text(found.model_id, *folder)}});
          return found;
        },
        stop, util::runtime::kNoDeadline);
    // Two layers of failure: the outer one means the wait itself failed or was stopped, the inner
    // one is the error the look returned. The inner error is passed on unchanged, which keeps
    // WhisperMissing distinct.
    if (!looked) return std::unexpected(internal(looked.error()));
    if (!*looked) return std::unexpected(std::move(looked->error()));
    choice = std::move(**looked);
  }
  // Reached on both branches, so a current language model provider is released before the speech
  // model is loaded even when a job holds the engine.
  if (app.llm) {
    if (auto provider = app.llm->current()) provider->release();
  }
  if (auto loaded = stt.ensure_loaded(choice.model_id, choice.model_path, {stop, util::runtime::kNoDeadline}); !loaded)
    return std::unexpected(internal("ensure_loaded: " + loaded.error()));
  return choice;
}

}  // namespace talvora_offline_lib::dictation
