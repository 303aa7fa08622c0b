/*
 * Drives a summary from the database to the model and back. summarize_job loads the transcript,
 * makes the refusals that need no model, waits for its permit, loads again, asks the provider and
 * hands the text to save_job_summary. Reads and the write go through run_blocking as separate
 * steps, so no transaction is open while the model works. The digest key computed at load time
 * travels with a newly made digest into the save, which lets a later run tell whether the
 * transcript has changed. A failure before the save leaves the earlier summary in place.
 */
#include "analysis/summary.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "analysis/records.hpp"
#include "app/app_state.hpp"
#include "app/transcription_events.hpp"
#include "db/db_state.hpp"
#include "db/tx.hpp"
#include "jobs/job.hpp"
#include "llm/budget.hpp"
#include "llm/calls.hpp"
#include "llm/compute_use.hpp"
#include "llm/consent.hpp"
#include "llm/dispatch.hpp"
#include "llm/job_context.hpp"
#include "llm/map_reduce.hpp"
#include "settings/settings_state.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::analysis {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be private to this file.
const std::string_view kCombineIntro =
    "The following are section summaries of one meeting transcript, in order. Combine them into a single coherent "
    "summary covering the key topics, decisions, and action items across the whole meeting. Do not repeat "
    "yourself, and do not mention that the input was split into sections.";

namespace {

// What one run reads from the database. summarize_job replaces the whole value after the wait, so
// the lines, the key and the stored digest come from the same load.
struct SummaryInput {
  std::vector<std::string> lines;         // "label: text" for each non-blank segment
  std::string digest_key;                 // the key of the job's stored condensation
  std::optional<std::string> stored_digest;
  std::optional<std::string> language;
};

Result<SummaryInput> load_summary_input(db::Conn& conn, const std::string& job_id) {
  SummaryInput in;
  const llm::JobLlmContext ctx = TRY(llm::load_job_llm_context(conn, job_id));
  // The condensation is keyed the way enhanced notes key it, so both reuse the same stored text.
  in.digest_key = llm::transcript_digest_key(llm::render_transcript_lines(ctx.lines));
  auto stored = TRY(llm::get_transcript_digest(conn, job_id));
  // The stored text counts only if its key equals the key of the transcript as it reads now. After
  // an edit the keys differ, stored_digest stays empty and a long transcript is condensed anew.
  if (stored && stored->second == in.digest_key && !stored->first.empty()) in.stored_digest = std::move(stored->first);
  for (const auto& s : ctx.segments) {
    const std::string_view text = util::text::trim(s.text);
    // Blank segments add no line, so an empty `lines` means the job has no text at all, which is
    // what summarize_job tests.
    if (text.empty()) continue;
    in.lines.push_back(fmt::format("{}: {}", s.speaker, text));
  }
  auto job = TRY(jobs::load_job(conn, job_id));
  // The detected language wins over the one set on the job. If neither is set, the prompt is built
  // without a language.
  if (job) in.language = job->detected_language ? *job->detected_language : job->language;
  return in;
}

}  // namespace

llm::GenerationOptions summary_options() {
  llm::GenerationOptions o;
  o.think_budget = llm::resolve_think_budget("summarize");
  o.seed = 42;
  // The same number as kSummaryReserveTokens, which summarize_job sets aside when it works out the
  // input budget. Change both together, or a reply could need more room than was kept for it.
  o.max_tokens = 1536;
  o.temperature = 0.6F;
  return o;
}

std::vector<llm::LlmMessage> build_combine_messages(std::string_view digest_text,
                                                    std::optional<std::string_view> language) {
  return {{llm::LlmRole::System, llm::summary_system_prompt(language)},
          {llm::LlmRole::User, fmt::format("{}\n\n{}", kCombineIntro, digest_text)}};
}

std::string build_single_summary_message(std::span<const std::string> rendered_lines) {
  std::string transcript;
  std::size_t total = 0;
  bool truncated = false;
  for (const std::string& line : rendered_lines) {
    // The 1 is the line feed, counted before the test so the cap covers it too. With a cap of
    // 40000, lines of 30000 and 9998 bytes give 30001 and then 40000 and both fit; with 9999 the
    // total is 40001 and the second line is left out whole.
    total += line.size() + 1;
    if (total > llm::kTranscriptCapBytes) {
      transcript += llm::kTranscriptTruncatedNotice;
      truncated = true;
      break;
    }
    transcript += line;
    transcript += '\n';
  }
  std::string out(llm::kSummarizeUserPrefix);
  out += transcript;
  if (truncated) out += kSummaryTruncationNotice;
  return out;
}

Result<std::int64_t> save_job_summary(db::Conn& conn, std::string_view job_id, std::string_view summary,
                                      const std::optional<std::pair<std::string, std::string>>& new_digest) {
  auto tx = TRY_CTX(db::Tx::begin(conn, db::TxKind::immediate), "begin summary {}", job_id);
  // A system clock set before 1970 gives a negative count, which is stored as 0.
  const std::int64_t now_ms = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count());
  auto changed = TRY_CTX(
      conn.execute("UPDATE jobs SET summary_text = ?2, summary_generated_at = ?3, updated_at = ?3 WHERE id = ?1",
                   job_id, summary, now_ms),
      "set summary {}", job_id);
  // No row changed means the job was deleted while the model worked. Returning here skips the
  // commit, so no digest is stored for it either.
  if (changed == 0) return err(fmt::format("job not found: {}", job_id));
  if (new_digest && !new_digest->first.empty())
    TRY(llm::set_transcript_digest(conn, job_id, new_digest->first, new_digest->second));
  // Read back inside the transaction, so a row that cannot be loaded fails the save before
  // anything is committed.
  auto job = TRY(jobs::load_job(conn, job_id));
  if (!job) return err(fmt::format("job not found after save: {}", job_id));
  TRY_CTX(tx.commit(), "commit summary {}", job_id);
  return job->summary_generated_at.value_or(0);
}

Result<Json> summarize_job(app::AppState& state, const std::string& job_id, std::optional<std::string> consent_once,
                           const util::runtime::CancellationToken& limit, util::runtime::Deadline deadline) {
  // Registered before the first wait, so a cancel from the window reaches every wait after it.
  const llm::LlmCalls::Call call = llm::begin_call(state.llm_calls.get(), llm::CallKind::summary, job_id, limit);
  const util::runtime::CancellationToken& cancel = call.token();
  auto load = [&] {
    return util::runtime::run_blocking(
        "load segments", [&] { return state.db->with([&](db::Conn& c) { return load_summary_input(c, job_id); }); });
  };
  // The cheap refusals first: nobody should wait for a transcription to end to hear them.
  SummaryInput in = TRY(load());
  if (in.lines.empty()) return err("nothing to summarize: this job has no transcript text");
  llm::ProviderHandle provider = state.llm_dispatch ? state.llm_dispatch->current() : std::make_shared<llm::NoopProvider>();
  const settings::AnalyzeSettings analyze = state.settings ? state.settings->read().analyze : settings::AnalyzeSettings{};
  TRY(llm::require_transcript_consent(*provider, analyze, consent_once));
  // Held until the function returns, so the second load, the model calls and the save all run
  // under it.
  const auto permit = TRY(llm::permit_for_provider(*provider, state.compute_gate.get(), cancel, deadline));
  // Started after the permit is granted, so elapsed_ms leaves out the time spent waiting for it.
  const auto started = Clock::now();
  // The transcript may have been edited while this waited: summarize what it holds now.
  in = TRY(load());
  if (in.lines.empty()) return err("nothing to summarize: this job has no transcript text");
  TLOG_INFO(kLogTarget, "summarize via dispatch", {"job_id", job_id}, {"provider", provider->id()});

  const std::uint64_t context = provider->context_window();
  const std::uint64_t budget = llm::llm_char_budget(context, kSummaryReserveTokens);
  const std::optional<std::string_view> language =
      in.language ? std::optional<std::string_view>(*in.language) : std::nullopt;

  std::vector<llm::LlmMessage> messages;
  std::optional<std::pair<std::string, std::string>> new_digest;
  // Condensing pays only when the lines need at least two chunks. A budget of 0 also takes the
  // single request, where the byte cap alone limits the text.
  if (budget > 0 && llm::pack_lines_to_chunks(in.lines, budget).size() >= 2) {
    auto condensed = llm::summarize_text_map_reduce(std::move(in.stored_digest), provider, in.lines, context, budget,
                                                    cancel);
    if (!condensed) return err(llm::llm_error_message(condensed.error()));
    // Set only when this run made a new digest; a reused one is already stored. The key is the one
    // from the second load, matching the lines that were condensed.
    if (condensed->new_digest) new_digest.emplace(std::move(*condensed->new_digest), in.digest_key);
    messages = build_combine_messages(condensed->text, language);
  } else {
    messages = {{llm::LlmRole::System, llm::summary_system_prompt(language)},
                {llm::LlmRole::User, build_single_summary_message(in.lines)}};
  }

  auto reply = provider->complete(std::move(messages), summary_options(), cancel);
  if (!reply) return err(llm::llm_error_message(reply.error()));
  // A local model can stop in the middle of a character; only valid text is stored, or the job row
  // would no longer read.
  const std::string summary(util::text::trim(util::text::utf8_lossy(*reply)));
  if (summary.empty()) return err("LLM returned an empty summary");

  const std::int64_t generated_at = TRY(util::runtime::run_blocking("set_summary", [&] {
    return state.db->with([&](db::Conn& c) { return save_job_summary(c, job_id, summary, new_digest); });
  }));

  const auto elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  TLOG_INFO(kLogTarget, "summarize complete", {"job_id", job_id}, {"elapsed_ms", elapsed_ms},
            {"chars", summary.size()});
  if (state.events)
    app::emit_transcription_event(
        *state.events,
        app::event::Log{"info", fmt::format("summarized job {} in {} ms ({} chars)", job_id, elapsed_ms, summary.size()),
                        job_id});

  Json out = Json::object();
  out["summary"] = summary;
  out["generated_at_ms"] = generated_at;
  out["elapsed_ms"] = elapsed_ms;
  return out;
}

}  // namespace talvora_offline_lib::analysis
