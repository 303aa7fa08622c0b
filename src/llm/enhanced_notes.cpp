/*
 * Writes polished meeting notes for a job from its transcript and the participant's own notes. The
 * job is read in one database step, checked, and read again once the compute permit is there,
 * since the wait can be long. A transcript that fits one chunk goes into the prompt directly, and
 * a longer one is condensed first or replaced by a stored condensation of the same lines. The
 * reply is cleaned and saved in one transaction with any new condensation, and then returned as
 * JSON with a suggested title.
 */
#include "llm/enhanced_notes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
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
#include "preps/meeting_notes.hpp"
#include "settings/settings_state.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::llm {

// The title rule is a contract with extract_markdown_title, which accepts only a "# " heading on
// the first non-empty line. Changing the heading format here costs the suggested title unless that
// function changes too.
const std::string_view kEnhancedNotesSystemPrompt =
    "You turn a meeting transcript plus the participant's own notes into polished meeting notes.\n\n"
    "Output MARKDOWN ONLY. Start with a single title line, then EXACTLY these four `##` sections, in this exact "
    "order:\n\n"
    "# <title>\n## Summary\n## Key points\n## Decisions\n## Action items\n\n"
    "Rules:\n"
    "- The title line is a single `# ` heading, 3-8 words, specific to this meeting's actual content (its main "
    "topic or decision). Do NOT use a date. Do NOT use a generic title like \"Meeting\" or \"Sync\". Do NOT wrap "
    "the title in quotes.\n"
    "- Write \"## Summary\" as 2-4 short prose sentences. Write \"## Key points\", \"## Decisions\", and \"## Action "
    "items\" as bullet lists (`- `).\n"
    "- If a section has nothing to report, write a single bullet (or, for Summary, a single sentence) reading "
    "exactly: None noted.\n"
    "- Ground every statement in the transcript. Use the human notes to judge what mattered to the participant, "
    "and to get correct spellings of names, jargon, and proper nouns.\n"
    "- Do NOT invent facts that aren't supported by the transcript or the notes.\n"
    "- No preamble, no commentary, no closing remarks \u2014 output starts directly with the \"# \" title line and "
    "ends after the Action items section.";

// Refers to the human notes "above", so the notes block has to come before this text in the user
// message.
const std::string_view kCondensedTranscriptIntro =
    "The transcript was too long to include in full, so it is given below as an ordered set of section summaries "
    "\u2014 a faithful condensation of the whole meeting, not verbatim quotes. Base the notes on these summaries "
    "together with the human notes above.\n\n";

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoSegments = "nothing to enhance: this job has no transcript segments";
constexpr std::string_view kNoMeetingNotes =
    "this job has no meeting notes to enhance: enhanced notes require human notes taken during a meeting";

// What the first database step reads, under one hold of the lock.
struct Snapshot {
  JobLlmContext context;
  std::vector<std::string> lines;  // rendered transcript lines
  std::string key;                 // transcript_digest_key of `lines`
  // Set only when the stored key equals `key`, so it can be used without a further check.
  std::optional<std::string> stored_digest;
};

// Reads the job and its stored condensation through one connection and derives the key from the
// rendered lines. Comparing that key with the stored one is what detects a transcript that changed
// after it was condensed.
Result<Snapshot> take_snapshot(db::Conn& conn, std::string_view job_id) {
  Snapshot snap;
  snap.context = TRY(load_job_llm_context(conn, job_id));
  snap.lines = render_transcript_lines(snap.context.lines);
  snap.key = transcript_digest_key(snap.lines);
  auto stored = TRY(get_transcript_digest(conn, job_id));
  // A stored condensation counts only for exactly these lines, and an empty one never does.
  if (stored && stored->second == snap.key && !stored->first.empty()) snap.stored_digest = std::move(stored->first);
  return snap;
}

// Options of the final request only; the condensation is not handed them.
GenerationOptions notes_options() {
  GenerationOptions options;
  options.think_budget = resolve_think_budget("enhanced_notes");
  options.temperature = 0.4F;
  options.max_tokens = 1024;
  options.seed = 42;
  return options;
}

std::string notes_block(std::string_view notes) {
  std::string out(kNotesHeader);
  // Trimmed first because truncate_meeting_notes expects that, and so that surrounding blanks do
  // not use up the 8000 bytes.
  out += truncate_meeting_notes(util::text::trim(notes)).text;
  out += kNotesFooter;
  return out;
}

}  // namespace

Status set_enhanced_notes_by(db::Conn& conn, std::string_view job_id, const std::optional<std::string>& author) {
  // An UPDATE that matches no row is not an SQL error, so an unknown job has to be noticed
  // elsewhere; store_enhanced_notes does it by loading the job.
  TRY_CTX(conn.execute("UPDATE jobs SET enhanced_notes_by = ?2 WHERE id = ?1", job_id, author),
          "set enhanced notes author {}", job_id);
  return {};
}

// Only the first non-empty line is judged. "\n# Budget cuts\n## Summary" gives "Budget cuts",
// while a text that opens with "## Summary" or plain prose gives none, even if a "# " heading
// follows later.
std::optional<std::string> extract_markdown_title(std::string_view markdown) {
  for (std::size_t pos = 0;;) {
    const std::size_t eol = markdown.find('\n', pos);
    const std::string_view line =
        util::text::trim(markdown.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos));
    if (!line.empty()) {
      if (!line.starts_with("# ")) return std::nullopt;
      const std::string_view title = util::text::trim(line.substr(2));
      if (title.empty()) return std::nullopt;
      return std::string(title);
    }
    // The last line has no line feed after it; getting here means that it was blank as well, so
    // there is no title.
    if (eol == std::string_view::npos) return std::nullopt;
    pos = eol + 1;
  }
}

// Saves the notes, the cleared author and any new condensation as one unit. Each early return
// happens before the commit, so a failure in a later step does not leave the earlier ones
// committed on their own.
Result<std::int64_t> store_enhanced_notes(db::Conn& conn, std::string_view job_id, std::string_view notes_md,
                                          const std::optional<std::pair<std::string, std::string>>& new_digest) {
  auto tx = TRY_CTX(db::Tx::begin(conn, db::TxKind::immediate), "begin enhanced notes {}", job_id);
  TRY(preps::set_enhanced_notes(conn, job_id, notes_md));
  // Passing no author replaces the one an earlier write may have left, so these notes are not
  // credited to it.
  TRY(set_enhanced_notes_by(conn, job_id, std::nullopt));
  // An empty condensation is not stored; take_snapshot would ignore it anyway.
  if (new_digest && !new_digest->first.empty())
    TRY(set_transcript_digest(conn, job_id, new_digest->first, new_digest->second));
  // Read back inside the transaction, for two reasons: it shows that the job exists before the
  // commit, and it supplies the generation time that the caller returns. A job without that time
  // gives 0.
  auto job = TRY(jobs::load_job(conn, job_id));
  if (!job) return err(fmt::format("job not found after save: {}", job_id));
  TRY_CTX(tx.commit(), "commit enhanced notes {}", job_id);
  return job->enhanced_notes_generated_at.value_or(0);
}

// Runs the whole task, from the checks to the saved result. `limit` is followed by the call's
// token, which reaches the permit wait, the condensation and the final request, whereas `deadline`
// bounds only the wait for the permit.
Result<Json> generate_enhanced_notes(app::AppState& state, const std::string& job_id,
                                     std::optional<std::string> consent_once,
                                     const util::runtime::CancellationToken& limit,
                                     util::runtime::Deadline deadline) {
  // Registered before the first wait, so a cancel from the window reaches every wait after it.
  const LlmCalls::Call call = begin_call(state.llm_calls.get(), CallKind::enhanced_notes, job_id, limit);
  const util::runtime::CancellationToken& cancel = call.token();
  // Run twice, before and after the wait for the permit, each time as a blocking task with its own
  // hold of the database.
  auto load = [&] {
    return util::runtime::run_blocking(
        "take_snapshot", [&] { return state.db->with([&](db::Conn& c) { return take_snapshot(c, job_id); }); });
  };
  // Every refusal that needs no model comes before the wait for the permit, so nobody waits for a
  // transcription to end to hear it.
  auto refusal = [](const Snapshot& s) -> Status {
    if (s.context.segments.empty()) return err(std::string(kNoSegments));
    if (!s.context.meeting_notes) return err(std::string(kNoMeetingNotes));
    if (util::text::trim(*s.context.meeting_notes).empty()) return err("enhanced notes require meeting notes");
    return {};
  };
  Snapshot snap = TRY(load());
  TRY(refusal(snap));
  // Taken once and used to the end, so the consent, the permit and every request concern the same
  // provider even if the settings install another one meanwhile. Without a dispatch the no-op
  // provider stands in.
  ProviderHandle provider =
      state.llm_dispatch ? state.llm_dispatch->current() : std::make_shared<NoopProvider>();
  // Nothing of the meeting goes to a provider off this machine without the user's consent.
  const settings::AnalyzeSettings analyze = state.settings ? state.settings->read().analyze : settings::AnalyzeSettings{};
  TRY(require_transcript_consent(*provider, analyze, consent_once));
  // Kept in a local until the function returns, so one permit covers the condensation, the final
  // request and the save.
  const auto permit = TRY(permit_for_provider(*provider, state.compute_gate.get(), cancel, deadline));
  // Started after the permit is granted, so elapsed_ms leaves out the time spent queuing.
  const auto started = Clock::now();
  // The transcript or the notes may have changed while this waited.
  snap = TRY(load());
  TRY(refusal(snap));
  TLOG_INFO(kEnhancedNotesLogTarget, "generate enhanced notes via dispatch", {"job_id", job_id},
            {"provider", provider->id()});

  // The refusal check above has shown that the notes are present. The reference stays good because
  // later steps move only the stored condensation out of `snap`.
  const std::string& notes = *snap.context.meeting_notes;

  const std::uint64_t context = provider->context_window();
  // Counts one token per three bytes of notes, up to their cap: 3000 bytes reserve 1024 + 1000 =
  // 2024 tokens, and 8000 or more reserve 1024 + 2666 = 3690. llm_char_budget takes its own 1024
  // off as well, so a context of 8192 with full notes leaves 3478 tokens, or 10434 bytes at 3.0
  // characters per token.
  const std::uint64_t reserve = kFixedReserveTokens + std::min<std::uint64_t>(notes.size(), kMeetingNotesCapBytes) / 3;
  const std::uint64_t budget = llm_char_budget(context, reserve);

  std::vector<LlmMessage> messages;
  messages.push_back({LlmRole::System, std::string(kEnhancedNotesSystemPrompt)});
  std::optional<std::pair<std::string, std::string>> new_digest;
  // Two or more chunks mean that the transcript does not fit one request. A budget of 0 gives no
  // chunk size to work with, so it takes the direct path, where the transcript is capped at 40000
  // bytes.
  if (budget != 0 && pack_lines_to_chunks(snap.lines, budget).size() >= 2) {
    auto condensed =
        summarize_text_map_reduce(std::move(snap.stored_digest), provider, snap.lines, context, budget, cancel);
    if (!condensed) return err(llm_error_message(condensed.error()));
    // Paired with the key of the very lines that were condensed, so the next run can tell whether
    // it still applies.
    if (condensed->new_digest) new_digest.emplace(std::move(*condensed->new_digest), snap.key);
    messages.push_back(
        {LlmRole::User, notes_block(notes) + std::string(kCondensedTranscriptIntro) + condensed->text});
  } else {
    CappedText transcript = format_transcript_lines(snap.context.lines);
    std::string user = notes_block(notes) + std::string(kDirectTranscriptIntro) + transcript.text;
    // Tells the model that the transcript was cut, in addition to the notice inside the transcript
    // text.
    if (transcript.truncated) user += kTranscriptTruncationNote;
    messages.push_back({LlmRole::User, std::move(user)});
  }

  auto reply = provider->complete(std::move(messages), notes_options(), cancel);
  if (!reply) return err(llm_error_message(reply.error()));
  // A local model can stop in the middle of a character; only valid text is stored, or the save
  // would fail after the whole generation.
  const std::string stored(util::text::trim(util::text::utf8_lossy(*reply)));
  // A blank reply is refused before the save, so notes from an earlier run are not overwritten
  // with nothing.
  if (stored.empty()) return err("LLM returned empty enhanced notes");

  // The new condensation is saved only here, together with the notes; if the final request fails,
  // neither is stored.
  const std::int64_t generated_at = TRY(util::runtime::run_blocking("set_enhanced_notes", [&] {
    return state.db->with([&](db::Conn& c) { return store_enhanced_notes(c, job_id, stored, new_digest); });
  }));

  const auto elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  // Only suggested to the caller; nothing here writes it to the job.
  std::optional<std::string> title = extract_markdown_title(stored);
  TLOG_INFO(kEnhancedNotesLogTarget, "generate enhanced notes complete", {"job_id", job_id},
            {"elapsed_ms", elapsed_ms}, {"chars", stored.size()}, {"has_suggested_title", title.has_value()});
  if (state.events)
    app::emit_transcription_event(
        *state.events,
        app::event::Log{"info",
                        fmt::format("generated enhanced notes for job {} in {} ms ({} chars)", job_id, elapsed_ms,
                                    stored.size()),
                        job_id});

  Json out = Json::object();
  out["enhanced_notes_md"] = stored;
  out["generated_at_ms"] = generated_at;
  out["elapsed_ms"] = elapsed_ms;
  // The field is present in every answer, as null when the reply has no usable title line.
  out["suggested_title"] = title ? Json(*title) : Json(nullptr);
  return out;
}

void register_enhanced_notes_commands(app::CommandTable& table) {
  // Waits for the compute permit (a local model) and the model: never on the task pool.
  table.add("generate_enhanced_notes", app::OwnTask{app::deadlines::model_work}, {"jobId", "remoteConsentOnce"},
            [](const app::CommandArgs& args, app::AppState& state) -> Result<Json> {
              auto job_id = TRY(args.get<std::string>("jobId"));
              auto once = TRY(args.get_optional<std::string>("remoteConsentOnce"));
              // The command's own token is passed as the outer limit, so its cancel and one from
              // the window both end the same call.
              return generate_enhanced_notes(state, job_id, std::move(once), args.cancel(), args.deadline());
            });
}

}  // namespace talvora_offline_lib::llm
