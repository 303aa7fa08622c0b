/*
 * Finds a job's speaker backend in the shared slot or puts one there. select_diarizer works out
 * the thread count, takes write access to the slot and lets select_into do the rest; a failure
 * there becomes a notice or a log entry and a false result, not an error. select_into looks at the
 * installed files, and decide_slot_use turns them and the held backend's shape into reuse, reload
 * or a fresh load. Looks at the models folder and loads go through helpers that wait with the
 * job's cancel token, so the closures passed to them own copies of what they use.
 */
#include "pipeline/diarization/select.hpp"

#include <fmt/format.h>

#include <exception>
#include <tuple>
#include <utility>

#include "app/event_sink.hpp"
#include "models/folder_load.hpp"
#include "pipeline/diarization/sortformer/engine.hpp"
#include "pipeline/diarization/sortformer/engine_state.hpp"
#include "pipeline/progress.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"

namespace talvora_offline_lib::pipeline::diarization {

namespace {

// The load input of a fresh load, downloading the windowed pair first when it was chosen.
Result<LoadRequest> fresh_load_request(const SelectEnv& env, ModelSituation situation, const DiarizerFiles& files,
                                       std::uint32_t threads) {
  // Both counts are needed: threads goes to the Sortformer engine, while the windowed sessions
  // derive their own count from cores.
  LoadRequest request{.threads = threads, .cores = env.cores};
  switch (situation) {
    case ModelSituation::int8_ready: request.sortformer = files.int8; break;
    case ModelSituation::legacy_only:
      request.sortformer = files.legacy;
      request.float32 = true;
      break;
    // Both optionals are dereferenced unchecked, so this situation must only be reported when both
    // files were found.
    case ModelSituation::pyannote_only: request.pyannote.emplace(*files.segmentation, *files.embedding); break;
    // Unlike the case above, the files may still be absent here; a failure to get either one ends
    // the selection before anything is loaded.
    case ModelSituation::pyannote_chosen: {
      auto segmentation = TRY(ensure_diarizer_model(kSegmentationModelId, env.download));
      auto embedding = TRY(ensure_diarizer_model(kEmbeddingModelId, env.download));
      request.pyannote.emplace(std::move(segmentation), std::move(embedding));
      break;
    }
    case ModelSituation::nothing: return err(std::string(kNoSpeakerModelText));
  }
  return request;
}

// Swaps only the engine inside the held backend, keeping its float32 flag, so the model must be of
// the kind already loaded. The old engine is dropped before the load, so the backend never holds
// two at once; if the load fails it is left without one, and shape_of then reports sortformer as
// false.
Status reload_engine(const SelectEnv& env, DiarizationBackend& backend, const std::filesystem::path& model,
                     std::uint32_t threads) {
  const std::uint32_t from = backend.threads;
  backend.sortformer.reset();
  // On a thread of its own, owning what it uses: a load left behind at its limit is dropped.
  Result<std::unique_ptr<sortformer::SortformerEngine>> engine = models::load_from_models_folder(
      "join diarize reload",
      [reload = env.reload, model, threads]() -> Result<std::unique_ptr<sortformer::SortformerEngine>> {
        return reload ? reload(model, threads) : sortformer::load_sortformer(model, threads);
      },
      env.download.cancel, util::runtime::kNoDeadline);
  if (!engine) return err(std::move(engine).error());
  TLOG_INFO(kDiarizeLogTarget, "diarization: Nemotron-3 loaded again on another thread count", {"from", from},
            {"threads", threads});
  backend.sortformer = std::move(*engine);
  // Set only after a successful load, because decide_slot_use compares this count with the one the
  // next job wants.
  backend.threads = threads;
  return {};
}

// Expects the caller to hold write access to the slot. An error before or during a fresh load
// leaves the held backend as it was, since it is replaced only once its successor is complete.
Status select_into(const SelectEnv& env, std::optional<DiarizationBackend>& held, double duration_s,
                   std::uint32_t threads) {
  const std::filesystem::path& data_dir = env.download.app_data_dir;
  const std::string engine = current_diarization_engine(env.settings);
  // The models folder may lie on a mount that stopped answering: every look at it waits with the
  // job's token.
  DiarizerFiles files = TRY(util::outside::run(
      "look at the models folder",
      [data_dir, cancel = env.download.cancel] {
        // These two are all that decide_slot_use reads. The windowed pair is looked up further
        // down, so a job that reuses or reloads skips that second look.
        return DiarizerFiles{.int8 = int8_model_status(data_dir, cancel),
                             .legacy = legacy_diarizer_file_status(data_dir, cancel)};
      },
      env.download.cancel, util::runtime::kNoDeadline));

  std::optional<LoadedShape> loaded;
  if (held) loaded = shape_of(*held);
  const SlotDecision decision = decide_slot_use(loaded, engine, files, duration_s, threads);
  if (decision.use == SlotUse::reuse) return {};
  if (decision.use == SlotUse::reload) return reload_engine(env, *held, *decision.reload_from, threads);

  std::tie(files.segmentation, files.embedding) = TRY(util::outside::run(
      "look at the models folder",
      [data_dir, cancel = env.download.cancel] {
        return std::pair(model_file_status(data_dir, kSegmentationModelId, cancel),
                         model_file_status(data_dir, kEmbeddingModelId, cancel));
      },
      env.download.cancel, util::runtime::kNoDeadline));
  const ModelSituation situation = classify_model_situation(engine, files);
  const LoadRequest request = TRY(fresh_load_request(env, situation, files, threads));
  if (request.float32) {
    TLOG_WARN(kDiarizeLogTarget, "diarization: using a hand-placed float32 model that no digest verifies",
              {"file", std::string(kLegacyModelFile)});
  }

  Result<DiarizationBackend> backend = models::load_from_models_folder(
      "join diarize load",
      [open = env.open, request]() -> Result<DiarizationBackend> {
        return open ? open(request) : open_diarizer_sessions(request);
      },
      env.download.cancel, util::runtime::kNoDeadline);
  if (!backend) return err(std::move(backend).error());

  if (request.sortformer) {
    TLOG_INFO(kDiarizeLogTarget, "diarization: Nemotron-3 (Sortformer v3) backend loaded", {"threads", threads},
              {"float32", request.float32});
    diarizer_models_dir(data_dir, !request.float32);
  } else {
    TLOG_INFO(kDiarizeLogTarget, fmt::format("diarization: legacy pyannote backend (engine={})", engine));
  }
  // Reached only with a finished backend in hand, so old and new exist side by side during a fresh
  // load.
  held.reset();
  held.emplace(std::move(*backend));
  return {};
}

}  // namespace

LoadedShape shape_of(const DiarizationBackend& backend) {
  return {.sortformer = backend.sortformer != nullptr, .float32 = backend.float32, .threads = backend.threads};
}

// An engine setting other than the Sortformer one keeps whatever is loaded. Example: an int8
// engine on 7 threads and a job that wants 2 gives reload at 900 s or at exactly 600 s, but reuse
// at 599 s.
SlotDecision decide_slot_use(const std::optional<LoadedShape>& loaded, std::string_view engine,
                             const DiarizerFiles& files, double duration_s, std::uint32_t threads) {
  if (!loaded) return {};
  // A float32 engine or the windowed pair gives way only when the int8 file is there to replace
  // it.
  const bool keep = engine != kSortformerEngine || (loaded->sortformer && !loaded->float32) || !files.int8;
  if (!keep) return {};
  if (!loaded->sortformer || loaded->threads == threads || duration_s < kReloadMinSeconds) return {SlotUse::reuse, {}};
  // The file must match the kind of engine held. If it has disappeared since, the running engine
  // is kept on its old thread count.
  const auto& model = loaded->float32 ? files.legacy : files.int8;
  if (!model) return {SlotUse::reuse, {}};
  return {SlotUse::reload, model};
}

bool select_diarizer(const SelectEnv& env, DiarizerSlot& slot, const std::optional<std::string>& job_id,
                     double duration_s, DiarizeShare share) {
  const std::uint32_t threads = sortformer_threads(share, env.cores);
  Status outcome;
  {
    // The inner block ends the write access before the outcome is announced; until then it covers
    // the file lookups, any download and the load.
    auto held = slot.write();
    outcome = select_into(env, *held, duration_s, threads);
  }
  if (outcome) return true;
  if (!env.tell_user) {
    TLOG_INFO(kDiarizeLogTarget, "diarization: no backend, and none announced", {"cause", outcome.error()});
  } else if (env.events) {
    emit_notice(*env.events, fmt::format("Transcribing without speaker labels: {}", outcome.error()), job_id);
  }
  return false;
}

bool select_diarizer(RunContext& ctx, const std::optional<std::string>& job_id, double duration_s,
                     DiarizeShare share, const util::runtime::CancellationToken& cancel, bool tell_user) {
  if (!ctx.diarizer) {
    if (ctx.events && tell_user) emit_notice(*ctx.events, "Transcribing without speaker labels: no diarizer slot", job_id);
    return false;
  }
  // open and reload keep their defaults here, which means the real loaders.
  SelectEnv env{.events = ctx.events,
                .settings = ctx.settings.get(),
                .cores = machine_core_count(),
                .download = {.app_data_dir = ctx.data_dir, .events = ctx.events.get(), .cancel = cancel},
                .tell_user = tell_user};
  return select_diarizer(env, *ctx.diarizer, job_id, duration_s, share);
}

}  // namespace talvora_offline_lib::pipeline::diarization
