#pragma once
// The driver of one job's personal-data detection: progress entry, the NER model when its two
// files are installed, the inputs read under the database lock, the NER pass, the detection run,
// and the save of the registry with the run report, answering the rebuilt state. Its caller holds
// the compute permit.
//
// The NER model and the language-model passes are reached through `DriverPasses`; empty members
// mean "not available": detection then runs with seeds and patterns alone.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pii/state.hpp"
#include "pii_detect/run.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::app {
struct AppState;
}

namespace talvora_offline_lib::pii_detect {

struct NerStep {
  // The process-wide NER slot holds a model.
  std::function<bool()> loaded;
  // Loads the model from its two files into the slot.
  std::function<Status(const std::filesystem::path& model, const std::filesystem::path& tokenizer)> load;
  // The NER pass over the job's lines with the registry profile's categories.
  std::function<Result<std::vector<PiiMention>>(const std::vector<DetectionLine>&,
                                                const std::vector<settings::CategoryConfig>&)>
      detect;
};

struct DriverPasses {
  DetectionPasses run;
  NerStep ner;
};

struct NerSlot;

// The passes the commands use: empty until installed (at start-up, or by a test).
DriverPasses installed_driver_passes();
void install_driver_passes(DriverPasses passes);

// The real passes: the NER model in `ner` (loaded on first use), the language-model vocabulary
// pass and the ambiguity resolution; their model calls stop when `cancel` is cancelled.
DriverPasses real_driver_passes(std::shared_ptr<NerSlot> ner, util::runtime::CancellationToken cancel);

struct [[nodiscard]] DriverResult {
  talvora_offline_lib::pii::PiiState state;
  PiiRunReport report;
};

// Whether the NER pass can run: a model already in the slot, or its two files installed and loaded
// (ner.load). Every look at the models folder and the load wait with `cancel` and `deadline`.
// Errors: models::models_dir's, util::outside::stat_all's, and "load the personal-data model: ..."
// (the load's own or its wait's).
Result<bool> ner_ready(const app::AppState& state, const NerStep& ner, const util::runtime::CancellationToken& cancel,
                       util::runtime::Deadline deadline);

// Detects personal data in one job and saves the registry. Errors: the input load's, the NER
// pass's, the run's and the save's texts, or "join pii load: ", "join ner detect: ",
// "join pii save: " and the cause. Nothing is saved when the run fails. A registry changed while the
// run worked is reloaded and the run's findings merged into it (merge_run_into) before saving.
// The models folder may lie on a mount that stopped answering: the NER model's looks and load wait
// with `cancel` and `deadline` (the load on a thread of its own through
// models::load_from_models_folder); a wait that ends first leaves the NER pass out, with a warning.
Result<DriverResult> pii_detection_driver(const std::string& job_id, app::AppState& state,
                                          const DriverPasses& passes, const util::runtime::CancellationToken& cancel,
                                          util::runtime::Deadline deadline);

}  // namespace talvora_offline_lib::pii_detect
