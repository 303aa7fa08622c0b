#pragma once
// One analysis run of a job's transcript (`analyze_transcript`), its status commands
// (`get_pending_analysis`, `cancel_analysis`) and the state they share.
//
// A run registers its cancellation token before it does anything else, so a cancel (or a newer run
// of the same job) reaches it at every stage: while it marks the row, while it waits for the compute
// permit, and while the model generates (the provider watches the token and stops). The permits are
// given back only when generation has actually stopped. Every way out of a run leaves the row
// `completed` (with the results) or `idle`; start-up resets rows that a previous process left
// `running`.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "analysis/analysis_pass.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"
#include "util/runtime/sync.hpp"

namespace talvora_offline_lib::app {
struct AppState;
}

namespace talvora_offline_lib::analysis {

// The runs in progress, one per job, and the analysis semaphore (2 permits).
class AnalysisState {
 public:
  struct Run {
    std::uint64_t id = 0;
    util::runtime::CancellationToken token;
  };

  // Registers a new run of `job_id`; an earlier run of the job is cancelled and replaced.
  Run begin(const std::string& job_id);
  // Drops the job's entry when it is still this run's.
  void finish(const std::string& job_id, std::uint64_t run_id);
  // True when a newer run of the job has replaced this one.
  bool superseded(const std::string& job_id, std::uint64_t run_id) const;
  // Cancels and drops the job's run; true when there was one.
  bool cancel(const std::string& job_id);

  util::runtime::Semaphore& permits() { return permits_; }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Run> runs_;
  std::uint64_t next_id_ = 1;
  util::runtime::Semaphore permits_{2};
};

// {corrections, speaker_labels, text_snapshot_hash (lower-case hex), speakers_snapshot}.
nlohmann::ordered_json outcome_json(const AnalysisOutcome& outcome);

// The body of `analyze_transcript`. Errors: "nothing to analyze: this job has no transcript
// segments", "analysis cancelled", the consent refusal, llm_error_message of a provider error, and
// the database texts ("set llm_analysis running: {}", "write llm_analysis completed: {}", ...).
// The consent check comes before anything is stored or waited for; `consent_once` is the provider
// the user allowed for this one request. `command` is the command's own token (its deadline, an
// abandoned call): when it fires the run stops as a cancel stops it.
Result<AnalysisOutcome> run_transcript_analysis(
    app::AppState& state, const std::string& job_id, bool vocab, bool speakers,
    std::optional<std::string> consent_once = std::nullopt,
    util::runtime::Deadline deadline = util::runtime::kNoDeadline,
    const util::runtime::CancellationToken& command = util::runtime::CancellationToken::never());

// The body of `get_pending_analysis`: null without a row.
Result<nlohmann::ordered_json> get_pending_analysis(app::AppState& state, const std::string& job_id);
// The body of `cancel_analysis`: stops the job's run (if any) and sets the row idle.
Status cancel_analysis(app::AppState& state, const std::string& job_id);

}  // namespace talvora_offline_lib::analysis
