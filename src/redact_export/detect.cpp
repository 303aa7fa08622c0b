/*
 * Finds personal data in a job's transcript segments and stores it as redactions, for one job or a
 * list of jobs. Both command handlers take a compute permit and then call the same pass, which
 * reads the segments, runs detection over their text, inserts what was found and marks the job as
 * scanned. Detection puts pattern finders and an optional language model together and settles
 * overlaps per passage. The order matters: the permit comes before the model slot, and the slot is
 * released before the database writes.
 */
#include "redact_export/detect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/transcription_events.hpp"
#include "compute/gate.hpp"
#include "db/db_state.hpp"
#include "db/redactions.hpp"
#include "jobs/listing.hpp"
#include "llm/session.hpp"
#include "redact_export/local_model.hpp"
#include "redact_export/records.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/runtime/cancellation.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::redact_export {
namespace {

using app::AppState;
using app::CommandArgs;
using app::Dispatch;
using Json = nlohmann::ordered_json;
using util::runtime::run_blocking;

// Used for the summary line of a finished pass; warnings from detection itself go out under a
// different target.
constexpr std::string_view kLogTarget = "talvora_offline_lib::pipeline::orchestrator";

struct DetectRedactionsRequest {
  std::string job_id;
};
Status decode_json(const json::Value& v, DetectRedactionsRequest& out) {
  json::RecordReader r(v, "struct DetectRedactionsRequest", {"job_id"});
  TRY(r.required("job_id", out.job_id));
  return r.finish();
}

struct BulkDetectRedactionsRequest {
  std::vector<std::string> job_ids;
};
Status decode_json(const json::Value& v, BulkDetectRedactionsRequest& out) {
  json::RecordReader r(v, "struct BulkDetectRedactionsRequest", {"job_ids"});
  TRY(r.required("job_ids", out.job_ids));
  return r.finish();
}

// The permit is a local, so it stays held until the handler returns, also on an early error. The
// pass takes no permit itself and relies on its caller for that.
Result<Json> detect_redactions(const CommandArgs& a, AppState& s) {
  const auto request = TRY(a.get<DetectRedactionsRequest>("request"));
  auto permit = TRY(compute::take_permit(s.compute_gate.get(), a.cancel(), a.deadline()));
  const std::int64_t inserted = TRY(legacy_redaction_pass(s, request.job_id, a.cancel(), a.deadline()));
  // Counted after the pass, so `total` covers every row listed for the job, including those from
  // before, while `inserted` is this run's share.
  auto rows = TRY(run_blocking("count_redactions", [&] {
    return s.db->with([&](db::Conn& c) { return db::list_redactions(c, request.job_id); });
  }));
  Json out = Json::object();
  out["inserted"] = inserted;
  out["total"] = rows.size();
  return out;
}

// One permit covers the whole list. A job that fails is recorded in `errors` with its id and the
// loop goes on, so the command can succeed with some jobs undone.
Result<Json> bulk_detect_redactions(const CommandArgs& a, AppState& s) {
  const auto request = TRY(a.get<BulkDetectRedactionsRequest>("request"));
  auto permit = TRY(compute::take_permit(s.compute_gate.get(), a.cancel(), a.deadline()));
  std::int64_t total = 0;
  Json errors = Json::array();
  const std::size_t n = request.job_ids.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& id = request.job_ids[i];
    // Sent before the job starts, so it shows work already finished: with 4 jobs the events read
    // 0, 25, 50 and 75. An empty list never reaches the division by `n`.
    app::emit_transcription_event(
        *s.events, app::event::Progress{"redact-detect", static_cast<double>(i) / static_cast<double>(n) * 100.0, id});
    auto inserted = legacy_redaction_pass(s, id, a.cancel(), a.deadline());
    if (inserted) {
      total += *inserted;
    } else {
      Json e = Json::object();
      e["job_id"] = id;
      e["message"] = inserted.error();
      errors.push_back(std::move(e));
    }
  }
  app::emit_transcription_event(*s.events, app::event::Progress{"redact-detect", 100.0, std::nullopt});
  Json out = Json::object();
  out["total_inserted"] = total;
  out["errors"] = std::move(errors);
  return out;
}

}  // namespace

// Returns one list per passage, in the same order, each sorted by start and free of overlaps. A
// null `model` means that the pattern finders work alone.
std::vector<std::vector<PiiSpan>> detect_pii_spans(const std::vector<std::string>& passages,
                                                   llm::LlmProvider* model,
                                                   const util::runtime::CancellationToken& cancel) {
  std::vector<std::vector<PiiSpan>> all(passages.size());
  for (std::size_t p = 0; p < passages.size(); ++p) {
    for (auto finder : {find_email_spans, find_phone_spans, find_ssn_spans, find_card_number_spans, find_iban_spans}) {
      auto found = finder(passages[p]);
      all[p].insert(all[p].end(), found.begin(), found.end());
    }
  }
  // Passages must not reach a provider that fails this check. Clearing the local pointer skips the
  // model stage but keeps the pattern results.
  if (model && !may_see_personal_data(*model)) {
    TLOG_WARN("talvora_offline_lib::pipeline::redact",
              "llm pii batched detection skipped: the provider does not run on this machine",
              {"provider", std::string(model->id())});
    model = nullptr;
  }
  if (model) {
    // Passages go to the model in groups of four: 10 passages give 0-3, 4-7 and 8-9. A failed
    // group is logged and skipped, leaving its passages with their pattern spans.
    for (std::size_t first = 0; first < passages.size(); first += 4) {
      const std::size_t last = std::min(first + 4, passages.size());
      const std::vector<std::string> batch(passages.begin() + static_cast<std::ptrdiff_t>(first),
                                           passages.begin() + static_cast<std::ptrdiff_t>(last));
      auto spans = llm_detect_batch(batch, *model, cancel);
      if (!spans) {
        TLOG_WARN("talvora_offline_lib::pipeline::redact", "llm pii batched detection failed: " + spans.error());
        continue;
      }
      for (std::size_t k = 0; k < spans->size(); ++k) {
        // `k` counts within the group, so `first` must be added to reach the right passage: result
        // 1 of the second group belongs to passage 5.
        auto& list = all[first + k];
        list.insert(list.end(), (*spans)[k].begin(), (*spans)[k].end());
      }
    }
  }
  std::vector<std::vector<PiiSpan>> out;
  out.reserve(passages.size());
  for (auto& spans : all) {
    // Of spans with the same start the longer comes first. The sort is stable, so identical spans
    // keep their order, pattern finders before the model.
    std::stable_sort(spans.begin(), spans.end(), [](const PiiSpan& a, const PiiSpan& b) {
      return a.start != b.start ? a.start < b.start : a.end > b.end;
    });
    std::vector<PiiSpan> kept;
    for (PiiSpan& s : spans) {
      // Ends are exclusive, so a span that starts where the last one ends is kept too. On overlap
      // only a strictly longer span replaces the last: after [0,10), [5,8) is dropped, and a tie
      // keeps the earlier one.
      if (kept.empty() || s.start >= kept.back().end) {
        kept.push_back(std::move(s));
      } else if (s.end - s.start > kept.back().end - kept.back().start) {
        kept.back() = std::move(s);
      }
    }
    out.push_back(std::move(kept));
  }
  return out;
}

Result<std::int64_t> legacy_redaction_pass(AppState& s, const std::string& job_id,
                                           const util::runtime::CancellationToken& cancel,
                                           util::runtime::Deadline deadline) {
  const auto started = std::chrono::steady_clock::now();
  // Runs before the slot is locked below; false leaves `slot` null and the pass uses patterns
  // alone.
  const bool use_model = prepare_redaction_model(s, job_id, cancel, deadline);
  auto segments = TRY(run_blocking("list_segments for redact", [&] {
    return s.db->with([&](db::Conn& c) { return jobs::list_segments(c, job_id); });
  }));
  std::shared_ptr<llm::RedactionLlmState> slot = use_model ? s.redaction_llm : nullptr;
  // Held from the first passage to the last: nobody else uses or unloads the model meanwhile. Taken
  // here, with this pass's token and deadline, so that no blocking thread waits for another's use.
  std::optional<llm::LlamaSessionSlot::Guard> guard;
  if (slot) {
    auto taken = slot->slot.lock(cancel, deadline);
    // A wait that is cancelled or times out fails the whole pass instead of falling back to
    // patterns, so the job is not marked as scanned.
    if (!taken) return err(fmt::format("the wait for the redaction model {}", util::runtime::to_string(taken.error())));
    guard.emplace(std::move(*taken));
  }
  std::vector<DetectedSegment> detected = TRY(run_blocking("detect pii", [&]() -> std::vector<DetectedSegment> {
    // Points into `segments`, which must stay unchanged until this step is done. `used`,
    // `passages` and `spans` share one index; blank segments are left out of all three.
    std::vector<const jobs::SegmentRow*> used;
    std::vector<std::string> passages;
    for (const auto& seg : segments) {
      if (util::text::trim(seg.text).empty()) continue;
      used.push_back(&seg);
      passages.push_back(seg.text);
    }
    std::vector<std::vector<PiiSpan>> spans;
    if (guard) {
      // Holding the lock does not prove that a session is loaded, so an empty slot falls back to
      // patterns.
      if ((*guard)->has_value()) {
        SessionProvider model(***guard);
        spans = detect_pii_spans(passages, &model);
        slot->last_use.touch();
      } else {
        spans = detect_pii_spans(passages);
      }
    } else {
      spans = detect_pii_spans(passages);
    }
    std::vector<DetectedSegment> out;
    for (std::size_t i = 0; i < used.size(); ++i) {
      if (spans[i].empty()) continue;
      const jobs::SegmentRow& seg = *used[i];
      // Text and `edit_version` come from the same row read before detection, so the span offsets
      // belong to exactly this text.
      out.push_back({seg.id, seg.text, seg.start_seconds, seg.end_seconds, transcript::parse_word_array(seg.words_json),
                     spans[i], seg.edit_version});
    }
    return out;
  }));
  // Lets others use the model while the results are written. Earlier error returns release it
  // through the destructor.
  guard.reset();
  std::int64_t inserted = 0;
  if (!detected.empty()) {
    inserted = TRY(run_blocking("insert_redactions", [&] {
      return s.db->with([&](db::Conn& c) { return insert_redactions(c, job_id, detected); });
    }));
  }
  // Also reached when nothing was found, so a job without personal data still counts as scanned. A
  // failed insert returns before this.
  TRY(run_blocking("mark_redaction_scanned", [&] {
    return s.db->with([&](db::Conn& c) { return mark_redaction_scanned(c, job_id); });
  }));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  TLOG_INFO(kLogTarget, "PII redaction pass complete", {"job_id", job_id}, {"inserted", inserted},
            {"elapsed_ms", static_cast<std::int64_t>(elapsed)});
  return inserted;
}

void register_detect_commands(app::CommandTable& table) {
  table.add("detect_redactions", app::OwnTask{app::deadlines::model_work}, {"request"}, detect_redactions);
  table.add("bulk_detect_redactions", app::OwnTask{app::deadlines::model_work}, {"request"}, bulk_detect_redactions);
}

}  // namespace talvora_offline_lib::redact_export
