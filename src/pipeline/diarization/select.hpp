#pragma once
// The choice and loading of a job's speaker-diarization backend into the process-wide slot.
//
// A backend loaded once is reused by later jobs; it is replaced only when the engine setting is
// "sortformer", the int8 Sortformer model is installed and the slot holds something else (the
// windowed pair, the float32 engine, or nothing after a failed reload). A long recording on another
// processor share reloads the Sortformer engine with the new thread count.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "models/download.hpp"
#include "pipeline/diarization/backend.hpp"
#include "pipeline/diarization/models.hpp"
#include "pipeline/diarization/sessions.hpp"
#include "pipeline/run_context.hpp"

namespace talvora_offline_lib::pipeline::diarization {

// True when a backend is ready in ctx.diarizer for the job. Otherwise the job gets the notice
// "Transcribing without speaker labels: {cause}" (with `tell_user`; else the cause goes to the log
// only) and the caller goes on without speaker turns; never fails the job. Every look at the models
// folder, a download and the load wait with `cancel` (the job's).
bool select_diarizer(RunContext& ctx, const std::optional<std::string>& job_id, double duration_s,
                     DiarizeShare share, const util::runtime::CancellationToken& cancel, bool tell_user = true);

// Recordings at least this long reload the Sortformer engine for another thread count.
inline constexpr double kReloadMinSeconds = 600.0;

// What select_diarizer needs to know about the backend in the slot.
struct LoadedShape {
  bool sortformer = false;
  bool float32 = false;
  std::uint32_t threads = 0;
};
LoadedShape shape_of(const DiarizationBackend& backend);

enum class SlotUse { fresh_load, reuse, reload };
struct SlotDecision {
  SlotUse use = SlotUse::fresh_load;
  std::optional<std::filesystem::path> reload_from;  // with reload: the model file of the kept engine
};
// `files` needs int8 and legacy filled in. Pure.
SlotDecision decide_slot_use(const std::optional<LoadedShape>& loaded, std::string_view engine,
                             const DiarizerFiles& files, double duration_s, std::uint32_t threads);

// Everything select_diarizer works with; built from the RunContext, or by tests.
struct SelectEnv {
  std::shared_ptr<app::EventSink> events;
  const settings::SettingsState* settings = nullptr;  // none: engine "sortformer"
  std::uint32_t cores = 1;                            // P
  // app_data_dir locates the models folder; its cancel (the job's) ends every look at the folder, a
  // download and a load, each on a thread of its own (a load at most models::kModelLoadWait).
  models::DownloadOptions download;
  std::function<Result<DiarizationBackend>(const LoadRequest&)> open = open_diarizer_sessions;
  std::function<Result<std::unique_ptr<sortformer::SortformerEngine>>(const std::filesystem::path&, std::uint32_t)>
      reload;  // none: sortformer::load_sortformer
  bool tell_user = true;  // false: a missing backend is logged, not announced
};

bool select_diarizer(const SelectEnv& env, DiarizerSlot& slot, const std::optional<std::string>& job_id,
                     double duration_s, DiarizeShare share);

}  // namespace talvora_offline_lib::pipeline::diarization
