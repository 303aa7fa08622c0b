/*
 * Translates a job's transcript segment by segment and keeps the results in segment_translations,
 * one set per target language. translate_job loads the segments, waits for its permit, loads
 * again, sends each non-blank segment as its own request and cleans the reply. The results are
 * collected in memory and stored by replace_translations in one transaction at the end, so a
 * cancel or model error halfway leaves the former set untouched. The list, update and delete
 * commands work on the stored rows alone and need no model. Each handler first decodes its
 * "request" argument through a field table, then runs its work.
 */
#include "analysis/translation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "analysis/records.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/transcription_events.hpp"
#include "db/db_state.hpp"
#include "db/tx.hpp"
#include "jobs/job.hpp"
#include "jobs/listing.hpp"
#include "llm/budget.hpp"
#include "llm/calls.hpp"
#include "llm/compute_use.hpp"
#include "llm/consent.hpp"
#include "llm/dispatch.hpp"
#include "llm/map_reduce.hpp"
#include "settings/settings_state.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::analysis {

namespace json = util::json;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// Matched byte for byte, case included, and tried in this order by clean_translation_reply.
constexpr std::array<std::string_view, 5> kReplyPrefixes = {
    "Translation:", "Translation :", "translation:", "Here is the translation:", "Here's the translation:"};

// Views rather than single characters, because the curly quotes and guillemets take more than one
// byte. Lengths taken from them are therefore in bytes.
struct QuotePair {
  std::string_view open;
  std::string_view close;
};
constexpr std::array<QuotePair, 6> kQuotePairs = {{{"\"", "\""},
                                                   {"'", "'"},
                                                   {"\u201C", "\u201D"},
                                                   {"\u2018", "\u2019"},
                                                   {"\u00AB", "\u00BB"},
                                                   {"`", "`"}}};

// Milliseconds since 1970 for the stored created_at and updated_at, never below 0. Durations use
// the steady Clock instead, since the system clock can be set back during a run.
std::int64_t wall_clock_ms() {
  return std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count());
}

// The segments keep their ids here, because each translation is stored against the id of the
// segment it came from.
struct TranslationInput {
  std::string source_language;
  std::vector<jobs::SegmentRow> segments;
};

Result<TranslationInput> load_segments_for_translate(db::Conn& conn, const std::string& job_id) {
  auto job = TRY(jobs::load_job(conn, job_id));
  // A missing job gets its own error, so it is not mistaken for a job that exists but has no
  // segments, which translate_job reports separately.
  if (!job) return err(fmt::format("job not found: {}", job_id));
  TranslationInput in;
  in.source_language = job->language;
  in.segments = TRY(jobs::list_segments(conn, job_id));
  return in;
}

}  // namespace

llm::GenerationOptions translation_options() {
  llm::GenerationOptions o;
  o.think_budget = llm::resolve_think_budget("translate");
  o.seed = 1;
  // The limit applies to the reply for one segment, not to the whole transcript, because each
  // segment is its own request.
  o.max_tokens = 512;
  o.temperature = 0.6F;
  return o;
}

// The target name is used twice, the second time to ask that text already in that language come
// back unchanged. The ban on preamble and quotes is only a request to the model;
// clean_translation_reply handles replies that ignore it.
std::string translation_system_prompt(std::string_view source_lang, std::string_view target_lang) {
  const std::string source = llm::language_display_name(source_lang);
  const std::string target = llm::language_display_name(target_lang);
  return fmt::format(
      "You are a professional translator. Translate the user's text from {} to {}. Output ONLY the translation. No "
      "preamble, no quotes, no commentary, no markdown. Preserve speaker names, numbers, and proper nouns verbatim. "
      "If the input is empty or already in {}, return it unchanged.",
      source, target, target);
}

std::vector<llm::LlmMessage> build_translation_messages(std::string_view text, std::string_view source_lang,
                                                        std::string_view target_lang) {
  std::string user = "`";
  // The text is fenced in backticks, so a backtick inside it would look like the end of the fence.
  // Each one becomes an apostrophe: run `ls` now is sent as `run 'ls' now`. The stored segment is
  // not altered.
  for (char c : text) user += c == '`' ? '\'' : c;
  user += '`';
  return {{llm::LlmRole::System, translation_system_prompt(source_lang, target_lang)},
          {llm::LlmRole::User, std::move(user)}};
}

// Strips what a model tends to wrap around its answer: first lead-in phrases, then one pair of
// quotes. A reply of blanks only comes out empty and is stored as an empty translation.
std::string clean_translation_reply(std::string_view reply) {
  std::string_view s = util::text::trim(reply);
  for (std::string_view prefix : kReplyPrefixes) {
    // The loop goes on after a match, so a second phrase later in the list is removed as well:
    // "Translation: Here is the translation: Hola" becomes "Hola". Trimming after each cut lets
    // the next phrase, or a quote, stand at the very start.
    if (s.starts_with(prefix)) s = util::text::trim(s.substr(prefix.size()));
  }
  for (const QuotePair& q : kQuotePairs) {
    // At least one byte must lie between the marks. For the plain double quote that means 3 bytes,
    // so an empty pair of quotes is kept as it is, and a lone mark cannot count as both its own
    // opening and closing.
    if (s.size() < q.open.size() + q.close.size() + 1) continue;
    if (!s.starts_with(q.open) || !s.ends_with(q.close)) continue;
    s = util::text::trim(s.substr(q.open.size(), s.size() - q.open.size() - q.close.size()));
    // Only the outermost pair goes. A reply of "'Hola'" with both kinds of marks keeps the single
    // quotes, which may belong to the text.
    break;
  }
  return std::string(s);
}

Result<std::uint64_t> replace_translations(db::Conn& conn, std::string_view job_id, std::string_view target_lang,
                                           std::span<const TranslatedSegment> translations, std::int64_t now_ms) {
  // Deleting the old set and inserting the new one share this transaction, so an error on any row
  // returns before the commit and does not leave a half-replaced set.
  auto tx = TRY_CTX(db::Tx::begin(conn), "begin replace_translations tx");
  // Reaches the job through its segments and removes only this target language; translations into
  // other languages stay. Rows edited by hand go too, and the new ones start with edited 0 and
  // edit_version 0.
  TRY_CTX(conn.execute("DELETE FROM segment_translations\n"
                       "         WHERE target_lang = ?2\n"
                       "           AND segment_id IN (SELECT id FROM segments WHERE job_id = ?1)",
                       job_id, target_lang),
          "delete old translations");
  // A segment deleted since the transcript was read gets no row; the others are still saved.
  auto insert = TRY_CTX(
      conn.prepare("INSERT INTO segment_translations\n"
                   "                 (segment_id, target_lang, text, edited, edit_version, created_at, updated_at)\n"
                   "                 SELECT ?1, ?2, ?3, 0, 0, ?4, ?4\n"
                   "                 WHERE EXISTS (SELECT 1 FROM segments WHERE id = ?1 AND job_id = ?5)"),
      "prepare insert translation");
  // Counts rows really inserted, not translations passed in. If one of 10 segments has been
  // deleted meanwhile, its insert changes 0 rows and the result is 9.
  std::uint64_t written = 0;
  for (const TranslatedSegment& t : translations) {
    // The statement is prepared once and run for each segment; after a run it must be reset before
    // new values can be bound.
    insert.reset();
    auto bound = insert.bind_all(t.segment_id, target_lang, t.text, now_ms, job_id);
    // A bind error is turned into the result type of exec, so both kinds of failure leave through
    // the same message with the segment id.
    auto changed = TRY_CTX(bound ? insert.exec() : Result<std::int64_t>(std::unexpected(bound.error())),
                           "insert translation seg {}", t.segment_id);
    written += static_cast<std::uint64_t>(changed);
  }
  TRY_CTX(tx.commit(), "commit replace_translations tx");
  return written;
}

Result<Json> translate_job(app::AppState& state, const std::string& job_id, const std::string& target_lang,
                           std::optional<std::string> consent_once, const util::runtime::CancellationToken& limit,
                           util::runtime::Deadline deadline) {
  // Registered before the first wait, so a cancel from the window reaches every wait after it.
  const llm::LlmCalls::Call call =
      llm::begin_call(state.llm_calls.get(), llm::CallKind::translation, job_id, limit);
  const util::runtime::CancellationToken& cancel = call.token();
  auto load = [&] {
    return util::runtime::run_blocking("load segments for translate", [&] {
      return state.db->with([&](db::Conn& c) { return load_segments_for_translate(c, job_id); });
    });
  };
  // The cheap refusals first: nobody should wait for a transcription to end to hear them.
  TranslationInput in = TRY(load());
  if (in.segments.empty()) return err("nothing to translate: this job has no transcript text");
  llm::ProviderHandle provider = state.llm_dispatch ? state.llm_dispatch->current() : std::make_shared<llm::NoopProvider>();
  const settings::AnalyzeSettings analyze = state.settings ? state.settings->read().analyze : settings::AnalyzeSettings{};
  // True when at least one segment has text that would go to the provider. A transcript of blank
  // segments sends nothing, so it needs no consent.
  auto sends_text = [](const TranslationInput& input) {
    return std::any_of(input.segments.begin(), input.segments.end(),
                       [](const auto& s) { return !util::text::trim(s.text).empty(); });
  };
  if (sends_text(in)) TRY(llm::require_transcript_consent(*provider, analyze, consent_once));
  const auto permit = TRY(llm::permit_for_provider(*provider, state.compute_gate.get(), cancel, deadline));
  const auto started = Clock::now();
  // The transcript may have been edited while this waited: translate what it holds now.
  in = TRY(load());
  if (in.segments.empty()) return err("nothing to translate: this job has no transcript text");
  // Asked again because the first check may have been skipped: segments that were all blank before
  // the wait can hold text by now, and that text must not leave without consent.
  if (sends_text(in)) TRY(llm::require_transcript_consent(*provider, analyze, consent_once));
  TLOG_INFO(kLogTarget, "translate via dispatch", {"job_id", job_id}, {"provider", provider->id()},
            {"target_lang", target_lang});
  const llm::GenerationOptions options = translation_options();

  std::vector<TranslatedSegment> translated;
  translated.reserve(in.segments.size());
  const std::size_t n = in.segments.size();
  // One request at a time, in the order of the segments. A blank segment makes no request but
  // still gets an entry with empty text, so `translated` has one entry per segment.
  for (std::size_t i = 0; i < n; ++i) {
    const auto& segment = in.segments[i];
    std::string text;
    if (!util::text::trim(segment.text).empty()) {
      auto reply = provider->complete(build_translation_messages(segment.text, in.source_language, target_lang),
                                      options, cancel);
      // Gives up the whole run at the first failed segment, including one stopped by a cancel.
      // Nothing has been written yet, so the translations made so far are dropped.
      if (!reply) return err(llm::llm_error_message(reply.error()));
      // Only valid text is stored: a local model can stop in the middle of a character.
      text = clean_translation_reply(util::text::utf8_lossy(*reply));
    }
    translated.push_back({segment.id, std::move(text)});
    if (state.events)
      app::emit_transcription_event(
          *state.events,
          app::event::Progress{"translate", static_cast<double>(i + 1) / static_cast<double>(n) * 100.0, job_id});
  }

  // `translated` is captured by reference and must outlive the step; it does, as the result is
  // awaited here.
  const std::uint64_t written = TRY(util::runtime::run_blocking("save translations", [&] {
    return state.db->with(
        [&](db::Conn& c) { return replace_translations(c, job_id, target_lang, translated, wall_clock_ms()); });
  }));

  const auto elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  TLOG_INFO(kLogTarget, "translate complete", {"job_id", job_id}, {"segments", written}, {"elapsed_ms", elapsed_ms});
  if (state.events)
    app::emit_transcription_event(
        *state.events, app::event::Log{"info",
                                       fmt::format("translated job {} to {}: {} segments in {} ms", job_id,
                                                   target_lang, written, elapsed_ms),
                                       job_id});

  Json out = Json::object();
  out["target_lang"] = target_lang;
  // The number of rows stored, which is lower than the number of segments loaded if some were
  // deleted during the run.
  out["segments_translated"] = written;
  out["elapsed_ms"] = elapsed_ms;
  return out;
}

namespace {

using app::CommandArgs;
using app::Dispatch;

// Reads the "request" argument and fills an R as the given table directs. A decoding failure is
// reported as invalid arguments for "request", before a handler touches the database.
template <typename R, typename Table>
Result<R> request_of(const CommandArgs& args, const Table& table) {
  const json::Value v = TRY(args.get<json::Value>("request"));
  R out;
  if (auto st = json::decode_fields(v, out, table); !st) return err(args.invalid_args("request", st.error()));
  return out;
}

// Shared by three commands, each with its own table. Only the translate table fills
// remote_consent_once; for list and delete it stays empty.
struct JobLangRequest {
  std::string job_id;
  std::string target_lang;
  std::optional<std::string> remote_consent_once;
};
constexpr auto kTranslateFields = json::fields<JobLangRequest>(
    "struct TranslateJobRequest", json::required("job_id", &JobLangRequest::job_id),
    json::required("target_lang", &JobLangRequest::target_lang),
    json::optional("remote_consent_once", &JobLangRequest::remote_consent_once));
constexpr auto kListFields = json::fields<JobLangRequest>(
    "struct ListTranslationsRequest", json::required("job_id", &JobLangRequest::job_id),
    json::required("target_lang", &JobLangRequest::target_lang));
constexpr auto kDeleteFields = json::fields<JobLangRequest>(
    "struct DeleteTranslationRequest", json::required("job_id", &JobLangRequest::job_id),
    json::required("target_lang", &JobLangRequest::target_lang));

// Addresses a translation by segment and language, without a job id, so the pair has to pick out
// the row on its own.
struct UpdateRequest {
  std::int64_t segment_id = 0;
  std::string target_lang;
  std::string text;
};
constexpr auto kUpdateFields = json::fields<UpdateRequest>(
    "struct UpdateSegmentTranslationRequest", json::required("segment_id", &UpdateRequest::segment_id),
    json::required("target_lang", &UpdateRequest::target_lang), json::required("text", &UpdateRequest::text));

// Returns the stored rows in transcript order, which comes from the position of the segment and
// not from its id. A segment without a translation has no entry, and a job with none gives an
// empty array rather than an error.
Result<Json> list_translations_for_job(db::Conn& conn, const std::string& job_id, const std::string& target_lang) {
  auto st = TRY_CTX(conn.prepare("SELECT t.segment_id, t.target_lang, t.text, t.edited, t.edit_version,\n"
                                 "                    t.created_at, t.updated_at\n"
                                 "             FROM segment_translations t\n"
                                 "             JOIN segments s ON s.id = t.segment_id\n"
                                 "             WHERE s.job_id = ?1 AND t.target_lang = ?2\n"
                                 "             ORDER BY s.position ASC"),
                    "prepare list_translations_for_job");
  TRY_CTX(st.bind_all(job_id, target_lang), "query list_translations");
  Json out = Json::array();
  for (;;) {
    // The TRYs inside return from this lambda, not from the function, so a failed step or column
    // read gets the "decode translation" context below. An empty optional marks the end of the
    // rows.
    auto read_row = [&]() -> Result<std::optional<Json>> {
      if (!TRY(st.step())) return std::nullopt;
      Json j = Json::object();
      j["segment_id"] = TRY(st.get<std::int64_t>(0));
      j["target_lang"] = TRY(st.get<std::string>(1));
      j["text"] = TRY(st.get<std::string>(2));
      j["edited"] = TRY(st.get<std::int64_t>(3)) != 0;
      j["edit_version"] = TRY(st.get<std::int64_t>(4));
      j["created_at"] = TRY(st.get<std::int64_t>(5));
      j["updated_at"] = TRY(st.get<std::int64_t>(6));
      return std::optional<Json>(std::move(j));
    };
    std::optional<Json> row = TRY_CTX(read_row(), "decode translation");
    if (!row) break;
    out.push_back(std::move(*row));
  }
  return out;
}

// Stores a text edited by the user and returns the new version. The database does the counting: a
// fresh row has version 0, so its first edit sets edited to 1 and returns 1, the next one 2.
Result<std::int64_t> update_translation_text(db::Conn& conn, const UpdateRequest& r) {
  auto changed =
      TRY_CTX(conn.execute("UPDATE segment_translations\n"
                           "             SET text = ?3, edited = 1, edit_version = edit_version + 1, updated_at = ?4\n"
                           "             WHERE segment_id = ?1 AND target_lang = ?2",
                           r.segment_id, r.target_lang, r.text, wall_clock_ms()),
              "update translation");
  // An update never creates a row. If the translation was deleted, or the segment was never
  // translated into this language, the caller gets an error.
  if (changed == 0)
    return err(fmt::format("translation not found: segment_id={} target_lang={}", r.segment_id, r.target_lang));
  // The update reports only how many rows changed, so the version is fetched with a second query.
  // The lambda gives its prepare, bind and step errors one shared context.
  auto read_version = [&]() -> Result<std::int64_t> {
    auto st = TRY(conn.prepare(
        "SELECT edit_version FROM segment_translations\n"
        "             WHERE segment_id = ?1 AND target_lang = ?2"));
    TRY(st.bind_all(r.segment_id, r.target_lang));
    if (!TRY(st.step())) return err("no row");
    return st.get<std::int64_t>(0);
  };
  return TRY_CTX(read_version(), "read edit_version");
}

// The number of deleted rows is ignored, so deleting a set that does not exist succeeds, and
// repeating the call is harmless.
Status delete_translations(db::Conn& conn, const std::string& job_id, const std::string& target_lang) {
  TRY_CTX(conn.execute("DELETE FROM segment_translations\n"
                       "             WHERE target_lang = ?2\n"
                       "               AND segment_id IN (SELECT id FROM segments WHERE job_id = ?1)",
                       job_id, target_lang),
          "delete_translations");
  return {};
}

// Runs one database step through run_blocking with the state's connection. The callable is
// captured by reference, and those passed in refer to locals of the handler, so the step must have
// ended before this returns.
template <typename F>
auto on_db(app::AppState& state, std::string_view step, F&& f) {
  return util::runtime::run_blocking(step, [&] { return state.db->with(std::forward<F>(f)); });
}

}  // namespace

void register_translation_commands(app::CommandTable& table) {
  // Waits for the compute permit and the model: never on the task pool.
  table.add("translate_job", app::OwnTask{app::deadlines::model_work}, {"request"},
            [](const CommandArgs& args, app::AppState& state) -> Result<Json> {
              auto r = TRY(request_of<JobLangRequest>(args, kTranslateFields));
              // The command's own cancel token becomes the `limit` of the call, so the run stops
              // at that token as well as at a cancel of the registered call.
              return translate_job(state, r.job_id, r.target_lang, r.remote_consent_once, args.cancel(), args.deadline());
            });
  // This and the commands below only run short queries and never wait for a model, so they can
  // share the task pool.
  table.add("list_translations", Dispatch::task, {"request"},
            [](const CommandArgs& args, app::AppState& state) -> Result<Json> {
              auto r = TRY(request_of<JobLangRequest>(args, kListFields));
              return on_db(state, "list_translations",
                           [&](db::Conn& c) { return list_translations_for_job(c, r.job_id, r.target_lang); });
            });
  table.add("update_segment_translation", Dispatch::task, {"request"},
            [](const CommandArgs& args, app::AppState& state) -> Result<Json> {
              auto r = TRY(request_of<UpdateRequest>(args, kUpdateFields));
              auto version =
                  TRY(on_db(state, "update_segment_translation", [&](db::Conn& c) { return update_translation_text(c, r); }));
              Json out = Json::object();
              out["edit_version"] = version;
              return out;
            });
  table.add("delete_translation", Dispatch::task, {"request"},
            [](const CommandArgs& args, app::AppState& state) -> Result<Json> {
              auto r = TRY(request_of<JobLangRequest>(args, kDeleteFields));
              TRY(on_db(state, "delete_translation",
                        [&](db::Conn& c) { return delete_translations(c, r.job_id, r.target_lang); }));
              // Success is a JSON null, whether or not there were rows to delete.
              return Json(nullptr);
            });
}

}  // namespace talvora_offline_lib::analysis
