#pragma once
// The detection run of one job: speaker seeding, the pattern detectors over every line, the
// language-model gate, the mentions (from the NER pass, else the vocabulary pass), their grouping
// into identities, the upserts, the residue of doubtful names for the ambiguity resolution, and
// the report. It never touches the database: the driver loads before and saves after.
//
// The vocabulary pass and the ambiguity resolution reach the run through `DetectionPasses`; an
// empty member means the pass is not available, and the run goes on without it.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/provider.hpp"
#include "pii/registry.hpp"
#include "pii_detect/detection_types.hpp"
#include "pii_detect/llm_detect.hpp"
#include "pii_detect/resolve.hpp"
#include "settings/pii_profile.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::app {
class EventSink;
}
namespace talvora_offline_lib::pii {
class PiiRuns;
}

namespace talvora_offline_lib::pii_detect {

using talvora_offline_lib::pii::PiiCategory;

// Where the progress of one job's personal-data work goes: the job's entry in `runs` and a
// "pii-detect-job" progress event. Either may be absent (tests).
struct ProgressContext {
  std::shared_ptr<app::EventSink> events;
  std::string job_id;
  std::shared_ptr<talvora_offline_lib::pii::PiiRuns> runs;
  // Sets the entry to `percent` and emits the event.
  void report(double percent) const;
};

// The report of one run, stored as the registry's run_json.
struct [[nodiscard]] PiiRunReport {
  bool ner_used = false;
  std::uint64_t ner_ms = 0;
  bool llm_used = false;
  std::optional<std::string> llm_skipped_reason;
  std::uint64_t chunks = 0;
  std::uint64_t failed_chunks = 0;
  std::uint64_t mentions = 0;
  std::uint64_t rejected_surfaces = 0;
  std::uint64_t pattern_hits = 0;
  std::uint64_t seeded_speakers = 0;
  std::uint64_t created = 0;
  std::uint64_t merged = 0;
  std::uint64_t ambiguous = 0;
  std::uint64_t residue_items = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t reading_ms = 0;
  std::uint64_t residue_ms = 0;
  std::uint64_t prompt_chars = 0;
  std::uint64_t reply_chars = 0;
  bool operator==(const PiiRunReport&) const = default;
};
nlohmann::ordered_json to_ordered_json(const PiiRunReport& report);

// What the vocabulary pass reads.
struct VocabularyRequest {
  const std::vector<DetectionLine>& lines;
  const std::vector<std::string>& known_speakers;  // seed names that are no placeholders
  const settings::Profile& profile;                 // normalized
  const std::vector<settings::Category>& llm_categories;
  const ProgressContext& progress;
};

// What the ambiguity resolution reads: the items, and the ambiguous mentions whose surfaces it may
// settle. It changes the registry in place (forms added, entities merged or excluded).
struct ResidueRequest {
  const std::vector<ResidueItem>& items;
  const std::vector<PiiMention>& ambiguous;
  const settings::Profile& profile;  // normalized
};

struct DetectionPasses {
  // The language-model vocabulary pass; an error is the failed completion call's text and ends the run.
  std::function<Result<VocabularyPassResult>(const VocabularyRequest&, const llm::ProviderHandle&)> vocabulary_pass;
  // The ambiguity resolution; its failures are its own (logged there), never the run's.
  std::function<ResolutionResult(const ResidueRequest&, talvora_offline_lib::pii::PiiRegistry&,
                                  const llm::ProviderHandle&)>
      resolve_ambiguities;
};

struct DetectionRunInput {
  ProgressContext progress;
  talvora_offline_lib::pii::PiiRegistry registry;
  settings::Profile profile;
  std::optional<std::vector<PiiMention>> ner_mentions;  // present when the NER pass ran
  std::vector<DetectionLine> lines;
  std::vector<std::string> seed_names;
  std::int64_t now = 0;  // created_at of every entity the run creates
  bool llm_enabled = true;
  llm::ProviderHandle provider;  // null when none is configured
  // The job's token: the look at a local model's file waits with it.
  util::runtime::CancellationToken cancel = util::runtime::CancellationToken::never();
};

struct [[nodiscard]] DetectionRunResult {
  talvora_offline_lib::pii::PiiRegistry registry;
  PiiRunReport report;
};

// Runs the whole detection. Fails only with the vocabulary pass's error text.
Result<DetectionRunResult> pii_detection_run(DetectionRunInput input, const DetectionPasses& passes);

// The norm without every character that is neither a letter nor a digit.
std::string alnum_key(std::string_view text);

}  // namespace talvora_offline_lib::pii_detect
