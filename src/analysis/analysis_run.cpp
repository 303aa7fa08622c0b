/*
 * Runs one transcript analysis from consent to stored result, and serves the stored row to the
 * status and cancel commands. A run registers a token, marks the row running and copies its input
 * under the database lock, waits for two permits, calls the model, then stores the outcome under
 * the lock again. Two shared states must agree: the in-memory table of runs, guarded by its own
 * mutex, and the status column of llm_analysis. The database lock is not held while the model
 * works, so the token is checked again after each wait.
 */
#include "analysis/analysis_run.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "db/db_state.hpp"
#include "llm/compute_use.hpp"
#include "llm/consent.hpp"
#include "llm/dispatch.hpp"
#include "settings/settings_state.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::analysis {

using Json = nlohmann::ordered_json;

// Ids only grow, so a larger id means a later run of the job. The table and the caller hold copies
// of one token, which is how a cancel made through the table reaches the run.
AnalysisState::Run AnalysisState::begin(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  Run run{next_id_++, util::runtime::CancellationToken()};
  auto [it, inserted] = runs_.try_emplace(job_id, run);
  if (!inserted) {
    // The old token must be cancelled before the entry is overwritten, since the table would then
    // have no way left to reach the earlier run.
    it->second.token.cancel();
    it->second = run;
  }
  return run;
}

// The id check protects a successor: if run 2 has replaced run 1, the late finish of run 1 finds
// id 2 and leaves the entry, so run 2 can still be cancelled.
void AnalysisState::finish(const std::string& job_id, std::uint64_t run_id) {
  std::lock_guard lock(mutex_);
  if (auto it = runs_.find(job_id); it != runs_.end() && it->second.id == run_id) runs_.erase(it);
}

// False also when the job has no entry, as after cancel(); the cancelled run then sets the row
// idle itself.
bool AnalysisState::superseded(const std::string& job_id, std::uint64_t run_id) const {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(job_id);
  return it != runs_.end() && it->second.id > run_id;
}

bool AnalysisState::cancel(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(job_id);
  if (it == runs_.end()) return false;
  it->second.token.cancel();
  // Erasing here is compatible with the run's own finish(), which does nothing when it finds no
  // entry.
  runs_.erase(it);
  return true;
}

Json outcome_json(const AnalysisOutcome& outcome) {
  Json j = Json::object();
  write_text_corrections(j, "corrections", outcome.corrections);
  write_speaker_label_suggestions(j, "speaker_labels", outcome.speaker_labels);
  j["text_snapshot_hash"] = llm::to_hex_string(outcome.text_snapshot_hash);
  write_speaker_snaps(j, "speakers_snapshot", outcome.speakers_snapshot);
  return j;
}

namespace {

constexpr std::string_view kCancelled = "analysis cancelled";
constexpr std::string_view kNothingToAnalyze = "nothing to analyze: this job has no transcript segments";

// Everything the model call needs, copied out of the database so that generation can go on without
// the connection.
struct AnalysisSnapshot {
  llm::JobLlmContext context;
  std::vector<std::string> dismissed;
};

Result<AnalysisSnapshot> read_snapshot(db::Conn& conn, const std::string& job_id) {
  AnalysisSnapshot snap;
  snap.context = TRY(llm::load_job_llm_context(conn, job_id));
  auto row = TRY(get_llm_analysis(conn, job_id));
  // Without a row the list stays empty. The text is read tolerantly, so damaged dismissed terms do
  // not stop a run.
  if (row) snap.dismissed = parse_string_list(row->dismissed_terms_json);
  return snap;
}

// Marks the row running and reads what the pass needs, under one hold of the lock. A read that
// fails after the mark puts the row back to idle, so no failure leaves it running.
Result<AnalysisSnapshot> take_snapshot(db::Conn& conn, const std::string& job_id) {
  // On conflict only the status changes: results of an earlier run and the dismissed terms stay
  // readable while the new run works.
  TRY_CTX(conn.execute("INSERT INTO llm_analysis (job_id, status) VALUES (?1, 'running')\n"
                       "         ON CONFLICT(job_id) DO UPDATE SET status = 'running'",
                       job_id),
          "set llm_analysis running");
  // The result is kept rather than passed through TRY, because a failure must first undo the mark
  // made above.
  auto snap = read_snapshot(conn, job_id);
  if (!snap) {
    if (auto idle = set_analysis_idle(conn, job_id); !idle)
      TLOG_WARN(kLogTarget, "analysis could not return to idle", {"job_id", job_id}, {"error", idle.error()});
  }
  return snap;
}

// Both lists are encoded before the statement runs, so an encoding error leaves the row as it was.
// The dismissed terms are not in the column list, so an existing row keeps them.
Status persist_result(db::Conn& conn, const std::string& job_id, std::int64_t completed_at,
                      const AnalysisOutcome& outcome) {
  const std::string corrections = encode_corrections(outcome.corrections);
  const std::string speakers =
      TRY(encode_speakers_envelope(PersistedSpeakers{outcome.speakers_snapshot, outcome.speaker_labels}));
  const db::Blob digest(outcome.text_snapshot_hash.begin(), outcome.text_snapshot_hash.end());
  TRY_CTX(conn.execute(
      "INSERT INTO llm_analysis (\n"
      "             job_id, last_run_at, last_snapshot_hash,\n"
      "             pending_vocab_json, pending_speakers_json, status\n"
      "         ) VALUES (?1, ?2, ?3, ?4, ?5, 'completed')\n"
      "         ON CONFLICT(job_id) DO UPDATE SET\n"
      "             last_run_at = excluded.last_run_at,\n"
      "             last_snapshot_hash = excluded.last_snapshot_hash,\n"
      "             pending_vocab_json = excluded.pending_vocab_json,\n"
      "             pending_speakers_json = excluded.pending_speakers_json,\n"
      "             status = excluded.status",
      job_id, completed_at, digest, corrections, speakers),
          "write llm_analysis completed");
  return {};
}

// Puts the row back to idle after a run that stored nothing; a failure is logged, the run's own
// error is what the caller reports.
void return_to_idle(app::AppState& state, const std::string& job_id) {
  auto idle = util::runtime::run_blocking(
      "set_idle", [&] { return state.db->with([&](db::Conn& c) { return set_analysis_idle(c, job_id); }); });
  if (!idle) TLOG_WARN(kLogTarget, "analysis could not return to idle", {"job_id", job_id}, {"error", idle.error()});
}

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Each exit after registration has two duties: drop the table entry, which the guard object does,
// and take the row out of running, which each error path does itself before returning. A new early
// return placed after the snapshot needs the second step too.
Result<AnalysisOutcome> run_transcript_analysis(app::AppState& state, const std::string& job_id, bool vocab,
                                                bool speakers, std::optional<std::string> consent_once,
                                                util::runtime::Deadline deadline,
                                                const util::runtime::CancellationToken& command) {
  // A refusal for want of consent touches nothing: no run is registered, no row marked running.
  llm::ProviderHandle provider = state.llm_dispatch ? state.llm_dispatch->current() : std::make_shared<llm::NoopProvider>();
  const settings::AnalyzeSettings analyze = state.settings ? state.settings->read().analyze : settings::AnalyzeSettings{};
  // Leaves at once on refusal, so this line has to stay above begin(), which would otherwise
  // cancel an earlier run of the job for a request that was not allowed.
  TRY(llm::require_transcript_consent(*provider, analyze, consent_once));

  AnalysisState& runs = *state.analysis;
  // Registered first: from here on a cancel, a newer run or shutdown reaches this run.
  const AnalysisState::Run run = runs.begin(job_id);
  const util::runtime::CancellationToken& token = run.token;
  // Shutdown and the end of the command are both turned into a cancel of the run's own token, so
  // the steps below watch a single token. The callbacks capture it by value and do not refer to
  // this stack frame.
  auto on_shutdown = state.shutdown.on_cancel([token] { token.cancel(); });
  auto on_command_end = command.on_cancel([token] { token.cancel(); });
  // Unregisters on each way out, including the returns hidden in TRY. It holds references, so it
  // must not outlive the job id and the table.
  struct Unregister {
    AnalysisState& runs;
    const std::string& job_id;
    std::uint64_t id;
    ~Unregister() { runs.finish(job_id, id); }
  } unregister{runs, job_id, run.id};

  // A cancelled run stores nothing and leaves the row idle, unless a newer run of the job has
  // marked it running meanwhile.
  auto cancelled = [&]() -> Result<AnalysisOutcome> {
    // After a user's cancel the entry is gone and the row is set idle. With a newer run
    // registered, its id is larger and the row is left to that run.
    if (!runs.superseded(job_id, run.id)) return_to_idle(state, job_id);
    return err(std::string(kCancelled));
  };

  // A plain TRY is enough here: take_snapshot has already tried to put the row back when its read
  // fails.
  AnalysisSnapshot snap = TRY(util::runtime::run_blocking(
      "take_snapshot", [&] { return state.db->with([&](db::Conn& c) { return take_snapshot(c, job_id); }); }));
  if (token.is_cancelled()) return cancelled();
  if (snap.context.segments.empty()) {
    // A database error in this step is returned in place of the message about missing segments.
    TRY(util::runtime::run_blocking(
        "set_idle", [&] { return state.db->with([&](db::Conn& c) { return set_analysis_idle(c, job_id); }); }));
    return err(std::string(kNothingToAnalyze));
  }

  // Holds a placeholder error until the block below replaces it; the paths that do not replace it
  // return from the function. The block exists to end the permits' lifetime before the result is
  // stored.
  Result<AnalysisOutcome> outcome = err(std::string());
  {
    // The compute permit is taken first, then one of the two analysis permits. Only this wait is
    // given the deadline; the second one ends early through the token.
    auto compute = llm::permit_for_provider(*provider, state.compute_gate.get(), token, deadline);
    if (!compute && token.is_cancelled()) return cancelled();
    if (!compute) {
      return_to_idle(state, job_id);
      return err(compute.error());
    }
    auto permit = runs.permits().acquire(token);
    if (!permit) {
      if (permit.error() == util::runtime::WaitError::cancelled) return cancelled();
      return_to_idle(state, job_id);
      return err(fmt::format("acquire analyze permit: {}", util::runtime::to_string(permit.error())));
    }
    // Both permits stay held until the provider has returned, that is until generation stopped.
    llm::LlmResult<AnalysisOutcome> pass = std::unexpected(llm::LlmError::cancelled());
    // An exception would skip the return to idle, so it is turned into an ordinary error here.
    try {
      pass = run_analysis_pass(snap.context, *provider, snap.dismissed, vocab, speakers, token);
    } catch (const std::exception& e) {
      return_to_idle(state, job_id);
      return err(fmt::format("analyze task panicked: {}", e.what()));
    }
    // Checked before the pass result is read: a provider error caused by the cancel is reported as
    // a cancel, and a reply that still arrived is dropped.
    if (token.is_cancelled()) return cancelled();
    if (!pass) {
      return_to_idle(state, job_id);
      return err(llm::llm_error_message(pass.error()));
    }
    outcome = std::move(*pass);
  }

  // Taken before the wait for the database, so it marks the end of generation rather than the
  // moment of the write.
  const std::int64_t completed_at = unix_seconds_now();
  // The cancel check and the write happen under one hold of the lock: a cancel that arrived
  // before is honoured, one that comes after finds the results stored and sets the row idle.
  auto stored = util::runtime::run_blocking("persist_result", [&] {
    // Three results come back: an error when the write failed, false when a cancel came first and
    // nothing was written, true when the outcome is stored.
    return state.db->with([&](db::Conn& c) -> Result<bool> {
      if (token.is_cancelled()) return false;
      TRY(persist_result(c, job_id, completed_at, *outcome));
      return true;
    });
  });
  if (!stored) {
    return_to_idle(state, job_id);
    return err(stored.error());
  }
  if (!*stored) return cancelled();
  return outcome;
}

// The stored texts go through the tolerant readers, so an unreadable column appears as an empty
// list instead of failing the command. The run time and hash are null when the row has none.
Result<Json> get_pending_analysis(app::AppState& state, const std::string& job_id) {
  auto row = TRY(util::runtime::run_blocking(
      "get_pending_analysis", [&] { return state.db->with([&](db::Conn& c) { return get_llm_analysis(c, job_id); }); }));
  if (!row) return Json(nullptr);
  Json out = Json::object();
  out["job_id"] = row->job_id;
  out["status"] = status_text(row->status);
  out["last_run_at"] = row->last_run_at ? Json(*row->last_run_at) : Json(nullptr);
  out["last_snapshot_hash_hex"] =
      row->last_snapshot_hash ? Json(llm::to_hex_string(*row->last_snapshot_hash)) : Json(nullptr);
  write_text_corrections(out, "corrections", parse_pending_corrections(row->pending_vocab_json));
  const PersistedSpeakers speakers = parse_persisted_speakers(row->pending_speakers_json);
  write_speaker_label_suggestions(out, "speaker_labels", speakers.suggestions);
  write_speaker_snaps(out, "speakers_snapshot", speakers.snapshot);
  out["dismissed_originals"] = parse_string_list(row->dismissed_terms_json);
  return out;
}

// The token is cancelled before the row is touched. A run that has not yet made its final check
// then stores nothing, and one already writing holds the lock, so the idle update follows it. Only
// the status is reset; stored suggestions stay.
Status cancel_analysis(app::AppState& state, const std::string& job_id) {
  const bool aborted = state.analysis->cancel(job_id);
  // Runs even when no run was found, so a row left in another state also becomes idle. A job
  // without a row is not an error.
  TRY(util::runtime::run_blocking(
      "set_idle", [&] { return state.db->with([&](db::Conn& c) { return set_analysis_idle(c, job_id); }); }));
  TLOG_INFO(kLogTarget, "cancel_analysis", {"job_id", job_id}, {"aborted", aborted});
  return {};
}

}  // namespace talvora_offline_lib::analysis
