/*
 * Takes one job from stored lines to a saved registry. The driver first tries to make the NER
 * model ready, then loads the inputs, runs NER over the lines, passes the mentions to the
 * detection run and saves the result, merging when the stored registry changed meanwhile. The
 * model-backed steps come in as functions in DriverPasses; a mutex-guarded slot keeps the
 * installed set, and the real set captures the shared NER slot and a cancel token. The save takes
 * the database lock for itself, after the model work has ended.
 */
#include "pii_detect/driver.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string_view>
#include <mutex>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "app/transcription_events.hpp"
#include "db/db_state.hpp"
#include "llm/dispatch.hpp"
#include "models/folder_load.hpp"
#include "models/models_folder.hpp"
#include "pii/registry_ops.hpp"
#include "pii_detect/llm_detect.hpp"
#include "pii_detect/ner_onnx.hpp"
#include "pii_detect/resolve.hpp"
#include "pii_detect/seeding.hpp"
#include "settings/settings_state.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::pii_detect {
namespace {

namespace reg = talvora_offline_lib::pii;
constexpr std::string_view kLogTarget = "talvora_offline_lib::pii_detect::driver";
// Saves of a finished run, each after merging it into the registry as stored then.
constexpr int kSaveAttempts = 5;

std::mutex g_passes_mutex;
// Hold g_passes_mutex for as long as the returned reference is used; the mutex is not taken here.
DriverPasses& passes_slot() {
  static DriverPasses passes;
  return passes;
}

// The job's entry in `runs`, from the driver's start until it ends, fails or is dropped.
class ProgressGuard {
 public:
  ProgressGuard(std::shared_ptr<reg::PiiRuns> runs, std::string job_id)
      : runs_(std::move(runs)), job_id_(std::move(job_id)) {
    if (runs_) runs_->set(job_id_, 0);
  }
  ~ProgressGuard() { end(); }
  ProgressGuard(const ProgressGuard&) = delete;
  ProgressGuard& operator=(const ProgressGuard&) = delete;
  // May be called twice: the reset drops the pointer, so the destructor after an explicit end()
  // erases nothing and can't remove an entry that a later run of the same job has set.
  void end() {
    if (runs_) runs_->erase(job_id_);
    runs_.reset();
  }

 private:
  std::shared_ptr<reg::PiiRuns> runs_;
  std::string job_id_;
};

// The job's redaction scan time, which the legacy scan shares.
Status mark_redaction_scanned(db::Conn& conn, std::string_view job_id) {
  auto changed =
      TRY_CTX(conn.execute("UPDATE jobs SET redaction_scanned_at = ?2 WHERE id = ?1", job_id, util::now_ms()),
              "mark_redaction_scanned {}", job_id);
  // An UPDATE that matches no row still succeeds, so the row count is what reveals an unknown job
  // id.
  if (changed == 0) return err(fmt::format("job not found: {}", job_id));
  return {};
}

}  // namespace

// Answers a copy made under the lock, so a later install does not change the passes a running job
// already holds.
DriverPasses installed_driver_passes() {
  std::lock_guard lock(g_passes_mutex);
  return passes_slot();
}

void install_driver_passes(DriverPasses passes) {
  std::lock_guard lock(g_passes_mutex);
  passes_slot() = std::move(passes);
}

DriverPasses real_driver_passes(std::shared_ptr<NerSlot> ner, util::runtime::CancellationToken cancel) {
  DriverPasses passes;
  passes.run.vocabulary_pass = [cancel](const VocabularyRequest& request,
                                        const llm::ProviderHandle& provider) -> Result<VocabularyPassResult> {
    VocabularyPassInput in;
    in.lines = request.lines;
    in.known_speakers = request.known_speakers;
    in.profile = request.profile;
    in.provider = provider;
    // Keeps a reference into `request`, so this callback must not be used after the vocabulary
    // pass returns.
    in.progress = [&progress = request.progress](double percent) { progress.report(percent); };
    in.cancel = cancel;
    return run_llm_vocabulary_pass(in);
  };
  passes.run.resolve_ambiguities = [cancel](const ResidueRequest& request, reg::PiiRegistry& registry,
                                            const llm::ProviderHandle& provider) {
    return resolve_residue({request.items, request.ambiguous, request.profile, provider, cancel}, registry);
  };
  // Without a slot the NER functions stay empty, and ner_ready then answers false because `detect`
  // is empty.
  if (!ner) return passes;
  passes.ner.loaded = [ner]() {
    std::lock_guard lock(ner->mutex);
    return ner->model.has_value();
  };
  passes.ner.load = [ner](const std::filesystem::path& model, const std::filesystem::path& tokenizer) -> Status {
    // The model is built before the lock is taken, so `loaded` need not wait for a slow load. Two
    // loads may therefore overlap; the first to finish fills the slot and the other's model is
    // dropped.
    PiiNerModel loaded = TRY(ner_session_builder(model, tokenizer));
    std::lock_guard lock(ner->mutex);
    if (!ner->model) ner->model.emplace(std::move(loaded));
    return {};
  };
  passes.ner.detect = [ner](const std::vector<DetectionLine>& lines,
                            const std::vector<settings::CategoryConfig>& categories) {
    return ner_inference(*ner, lines, categories);
  };
  return passes;
}

Result<bool> ner_ready(const app::AppState& s, const NerStep& ner, const util::runtime::CancellationToken& cancel,
                       util::runtime::Deadline deadline) {
  if (!ner.detect) return false;
  // Asked before the disk is touched: once the slot holds a model, the models folder no longer has
  // to answer.
  if (ner.loaded && ner.loaded()) return true;
  const std::filesystem::path dir = TRY(models::models_dir(s.data_dir, cancel, deadline));
  const auto model = dir / kNerModelFile;
  const auto tokenizer = dir / kNerTokenizerFile;
  const auto files = TRY(util::outside::stat_all({model.string(), tokenizer.string()}, cancel, deadline));
  // A file that is absent or not regular gives false rather than an error, so the driver goes on
  // without NER and logs no warning.
  for (const auto& file : files)
    if (!file || !file->is_regular()) return false;
  if (!ner.load) return true;
  // On a thread of its own, which owns the load's function and paths; the slot takes the model under
  // its own lock, so one left behind at its limit fills the slot for a later run.
  TRY(models::load_from_models_folder(
      "load the personal-data model", [load = ner.load, model, tokenizer] { return load(model, tokenizer); }, cancel,
      deadline));
  return true;
}

Result<DriverResult> pii_detection_driver(const std::string& job_id, app::AppState& s, const DriverPasses& passes,
                                          const util::runtime::CancellationToken& cancel,
                                          util::runtime::Deadline deadline) {
  // Created before the first step that can fail, so every early return below also removes the
  // progress entry.
  ProgressGuard guard(s.pii_runs, job_id);
  const ProgressContext progress{s.events, job_id, s.pii_runs};

  const bool ner = [&] {
    auto ready = ner_ready(s, passes.ner, cancel, deadline);
    if (ready) return *ready;
    TLOG_WARN(kLogTarget, "pii ner load failed; falling back to the LLM vocabulary pass: " + ready.error());
    return false;
  }();

  // Settings are read once; the profile and the language-model switch come from this one snapshot,
  // even if the user changes them during the run.
  const settings::AppSettings current = s.settings->read();
  const settings::Profile settings_profile = current.pii;
  DetectionInputs inputs = TRY(util::runtime::run_blocking(
      "pii load", [&]() { return load_detection_inputs(*s.db, job_id, settings_profile); }));

  std::optional<std::vector<PiiMention>> ner_mentions;
  std::uint64_t ner_ms = 0;
  if (ner) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<DetectionLine> lines = inputs.lines;
    const auto categories = settings::normalize_pii_profile(inputs.registry.profile).categories;
    // An error here ends the whole run, unlike a failed model load above, which only leaves the
    // NER pass out.
    ner_mentions = TRY(util::runtime::run_blocking("ner detect", [&]() { return passes.ner.detect(lines, categories); }));
    ner_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    TLOG_INFO(kLogTarget, "pii ner pass", {"mentions", ner_mentions->size()}, {"ms", ner_ms});
    progress.report(60);
  }

  // What the run started from: changes made to the registry while it works are merged with its own.
  const reg::PiiRegistry base = inputs.registry;
  DetectionRunInput run;
  run.progress = progress;
  run.profile = inputs.registry.profile;
  // Moves the registry out of `inputs`, so the copy in `base` and the reads of its profile have to
  // come before this line.
  run.registry = std::move(inputs.registry);
  run.ner_mentions = std::move(ner_mentions);
  run.lines = std::move(inputs.lines);
  run.seed_names = std::move(inputs.seed_names);
  run.now = util::now_ms();
  run.llm_enabled = current.pii_llm_enabled;
  run.provider = s.llm_dispatch ? s.llm_dispatch->current() : nullptr;
  run.cancel = cancel;
  DetectionRunResult result = TRY(pii_detection_run(std::move(run), passes.run));

  // Ends the progress entry before the save starts, not when the function returns.
  guard.end();
  result.report.ner_ms = ner_ms;
  std::optional<std::string> report_text;
  // dump() throws on text that is not valid UTF-8. The findings matter more than the report, so
  // the registry is then saved without one.
  try {
    report_text = to_ordered_json(result.report).dump();
  } catch (const std::exception& e) {
    TLOG_WARN(kLogTarget, "pii run report not written", {"error", e.what()});
  }

  reg::PiiState state = TRY(util::runtime::run_blocking("pii save", [&]() -> Result<reg::PiiState> {
    // Held through every attempt, the scan mark and the rebuilding of the state.
    auto lock = s.db->lock();
    if (!lock) return err("db mutex: " + lock.error());
    db::Conn& conn = lock->conn();
    const std::int64_t saved_at = util::now_ms();
    reg::PiiRegistry merged;
    const reg::PiiRegistry* to_save = &result.registry;
    for (int attempt = 1;; ++attempt) {
      auto saved = reg::save_pii_registry(conn, job_id, *to_save, report_text, saved_at);
      if (saved) break;
      // Only a revision conflict is tried again; other errors end the save at once. With a limit
      // of 5, conflicts on attempts 1 to 4 lead to a reload and merge, and one on attempt 5 is
      // returned.
      if (!reg::is_revision_conflict(saved.error()) || attempt >= kSaveAttempts) return err(saved.error());
      // Changed while the run worked (a decision in the panel, a name added): the run's findings
      // go onto the registry as it stands now, so neither the run nor the change is lost.
      auto current = TRY(reg::load_pii_registry(conn, job_id));
      if (current) {
        merged = std::move(*current);
      } else {
        // No registry is stored any more, so the merge starts from an empty one that carries the
        // run's profile.
        merged = reg::PiiRegistry{};
        merged.profile = result.registry.profile;
      }
      // Each attempt merges the run's untouched result into a freshly loaded registry, never into
      // the merge of an earlier attempt, so findings are not applied twice.
      reg::merge_run_into(merged, base, result.registry);
      to_save = &merged;
      TLOG_INFO(kLogTarget, "pii run merged into a registry changed meanwhile", {"job_id", job_id},
                {"attempt", attempt});
    }
    TRY(mark_redaction_scanned(conn, job_id));
    return reg::build_pii_state(conn, job_id, settings_profile, std::nullopt);
  }));

  // Reached only after the save has succeeded; a failed run returns earlier and sends no 100
  // percent event from here.
  if (s.events) {
    app::emit_transcription_event(*s.events, app::event::Progress{"pii-detect-job", 100.0, job_id});
  }
  return DriverResult{std::move(state), result.report};
}

}  // namespace talvora_offline_lib::pii_detect
