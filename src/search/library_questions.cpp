/*
 * Answers a question about the whole library by retrieving matching excerpts and passing them to a
 * language model. ask_anything drives the path: it resolves the folder scope, picks speaker names
 * to filter by, encodes the question, searches, and turns the hits into sources. Those sources
 * serve twice, as the data returned to the caller and as the prompt text that
 * build_library_context writes. It returns early with a fixed answer when the requested folders
 * resolve to nothing or the search finds nothing. Consent is checked after the search and before
 * any excerpt is handed to the provider.
 */
#include "search/library_questions.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "db/db_state.hpp"
#include "llm/budget.hpp"
#include "llm/consent.hpp"
#include "llm/dispatch.hpp"
#include "settings/settings_state.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::search {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::string_view kLogTarget = "talvora_offline_lib::search::library_questions";
// Counted in code points. Question words are matched as prefixes of names, so words of one or two
// letters would match far too many speakers.
constexpr std::size_t kMinQuestionWord = 3;

// Only "query" must be present; the other fields may be left out, and ask_anything supplies the
// behaviour for each.
constexpr auto kAskFields = util::json::fields<AskAnythingRequest>(
    "struct AskAnythingRequest", util::json::required("query", &AskAnythingRequest::query),
    util::json::optional("speaker_override", &AskAnythingRequest::speaker_override),
    util::json::optional("folder_scope", &AskAnythingRequest::folder_scope),
    util::json::optional("k", &AskAnythingRequest::k));

constexpr std::string_view kContextPreamble =
    "Here are the most relevant excerpts retrieved from the library, grouped by source. The source title (filename "
    "for documents, job name for recordings) is part of the context \u2014 names or topics that appear only in a "
    "title should be treated as information about the excerpts below it.\n\n";

// Words of `text` cut at every character that is neither alphabetic nor numeric.
std::vector<std::string> alnum_words(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = util::text::first_code_point(text.substr(i));
    // Advances by at least one byte even if the decoder reports length 0, as otherwise the loop
    // would not end.
    const std::size_t len = std::max<std::size_t>(d.len, 1);
    if (util::text::is_alphanumeric(d.cp)) {
      cur.append(text.substr(i, len));
    } else if (!cur.empty()) {
      words.push_back(std::move(cur));
      // The string was just moved from, so its content is unspecified until it is cleared.
      cur.clear();
    }
    i += len;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// Used on speaker names, which are cut at white space alone: "jean-luc" stays one word, and "jean"
// from a question still matches its beginning.
std::vector<std::string> white_words(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = util::text::first_code_point(text.substr(i));
    const std::size_t len = std::max<std::size_t>(d.len, 1);
    if (util::text::is_white_space(d.cp)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(text.substr(i, len));
    }
    i += len;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// Counts characters rather than bytes, so a short word with accented letters is not taken for a
// longer one: "né" is two code points but three bytes in UTF-8.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += std::max<std::size_t>(util::text::first_code_point(s.substr(i)).len, 1);
  return n;
}

std::uint64_t since(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms.count()));
}

}  // namespace

const std::string_view kNothingFoundAnswer =
    "I couldn't find anything relevant in the indexed transcripts. Try a different query, broaden the folder scope, "
    "or run Settings \u2192 Re-index library if some jobs are still pending.";

// The citation formats described here must stay in step with the markers that
// build_library_context puts in front of excerpts, since the model is told to copy those exactly.
const std::string_view kLibrarySystemPrompt =
    "You are an assistant that answers questions across a library of meeting and interview transcripts and uploaded "
    "documents. The excerpts below are the most relevant passages retrieved from across the library based on the "
    "user's question \u2014 they span multiple sources and may not include every relevant passage. If asked about "
    "something the excerpts don't cover, say so plainly; do not invent facts.\n"
    "\n"
    "Each retrieved source is introduced by a `## Source: \"\u2026\"` heading carrying the document's filename or "
    "job title. Treat the title itself as content \u2014 names, topics, or entities that appear only in the title "
    "still apply to every excerpt listed under it. For example, an excerpt from \"voorstel sales Marit.docx\" is "
    "about Marit even when the body text doesn't mention the name.\n"
    "\n"
    "Some retrieved excerpts are Talvora's own product documentation rather than the user's content \u2014 "
    "introduced by a `## App documentation: \"\u2026\"` heading, optionally followed by `(nav: TARGET)`. Use these "
    "to answer questions about whether Talvora can do something and how. When you use one and a `(nav: TARGET)` "
    "hint was shown, append the EXACT token `[[nav:TARGET]]` to your answer (e.g. `(nav: settings:dictation)` "
    "becomes `[[nav:settings:dictation]]`) so the app can render a clickable link. Never invent a nav token \u2014 "
    "only echo one copied verbatim from a hint you were actually shown.\n"
    "\n"
    "Format your answers in GitHub-flavored Markdown. Use headings, bullet/numbered lists, and **bold** for emphasis "
    "when helpful.\n"
    "\n"
    "When you reference a passage from the user's own library, cite it using the EXACT marker shown in front of the "
    "excerpt. Two formats are used:\n"
    "- `[<job_id>:t=M:SS]` (or `[<job_id>:t=H:MM:SS]`) for audio + subtitle sources\n"
    "- `[<job_id>:p=N]` for paginated documents (PDF / DOCX)\n"
    "Citations are load-bearing: the UI parses them to render clickable buttons that open the source at the right "
    "moment, so don't reformat them or invent ids that aren't in the excerpts. App documentation excerpts are never "
    "cited this way \u2014 use `[[nav:\u2026]]` for those instead.\n"
    "\n"
    "Quote speakers by their displayed name. Stay concise \u2014 no preamble, no \"Based on the excerpts\u2026\", no "
    "restating the question.";

Status decode_json(const util::json::Value& v, AskAnythingRequest& out) {
  return util::json::decode_fields(v, out, kAskFields);
}

Json to_json(const AnswerSource& s) {
  // Writes an empty optional as null, so the key is present in every object instead of being left
  // out.
  auto opt = [](const auto& o) -> Json { return o ? Json(*o) : Json(nullptr); };
  return {{"job_id", s.job_id},
          {"job_name", s.job_name},
          {"folder_id", opt(s.folder_id)},
          {"folder_name", opt(s.folder_name)},
          {"speaker_display_name", opt(s.speaker_display_name)},
          {"speaker_key", s.speaker_key},
          {"start_seconds", s.start_seconds},
          {"end_seconds", s.end_seconds},
          {"text", s.text},
          {"source_kind", s.source_kind},
          {"page", opt(s.page)},
          {"score", s.score}};
}

Json to_json(const AskAnythingAnswer& a) {
  Json sources = Json::array();
  for (const auto& s : a.sources) sources.push_back(to_json(s));
  return {{"answer", a.answer},
          {"elapsed_ms", a.elapsed_ms},
          {"auto_detected_speakers", a.auto_detected_speakers},
          {"sources", std::move(sources)},
          {"scope_folder_count", a.scope_folder_count}};
}

// Returns the names that have a word beginning with one of the question's words, ignoring case.
// The match goes one way: "ann" in the question finds "Anna", but "anna" does not find "Ann". The
// names come back in their original spelling, because ask_anything uses them as the search's
// speaker filter.
std::vector<std::string> detect_speakers_in_query(std::string_view question, const std::vector<std::string>& names) {
  std::vector<std::string> words;
  for (std::string& w : alnum_words(util::to_lower(question))) {
    // For "What is Ann up to?" this keeps "what" and "ann" and drops "is", "up" and "to".
    if (code_points(w) >= kMinQuestionWord) words.push_back(std::move(w));
  }
  if (words.empty()) return {};
  std::vector<std::string> found;
  for (const std::string& name : names) {
    const std::vector<std::string> name_words = white_words(util::to_lower(name));
    const bool mentioned = std::ranges::any_of(words, [&](const std::string& w) {
      return std::ranges::any_of(name_words, [&](const std::string& nw) { return nw.starts_with(w); });
    });
    if (mentioned) found.push_back(name);
  }
  // std::unique removes only neighbouring duplicates, so the list has to be sorted first.
  std::ranges::sort(found);
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

std::vector<AnswerSource> hits_to_sources(const std::vector<SearchHit>& hits) {
  std::vector<AnswerSource> out;
  out.reserve(hits.size());
  for (const SearchHit& h : hits) {
    // The values are matched to AnswerSource's fields by position, so this list must follow the
    // order in which the struct declares them. The hits keep their order.
    out.push_back({h.job_id, h.job_name, h.folder_id, h.folder_name, h.speaker_display_name, h.speaker_key,
                   h.start_seconds, h.end_seconds, h.text, h.source_kind, h.page, h.score});
  }
  return out;
}

std::string format_source_time(double seconds) {
  // NaN and negative values become 0 before the cast, since converting them to an unsigned integer
  // is undefined for NaN and for values of -1 or less. NaN needs its own test because NaN < 0 is
  // false.
  const auto s = (std::isnan(seconds) || seconds < 0) ? std::uint64_t{0} : static_cast<std::uint64_t>(std::floor(seconds));
  // Fractions are dropped: 75.9 gives "1:15". From one hour on the minutes are padded too, so 3725
  // gives "1:02:05".
  if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
}

// Writes the excerpts grouped by job, each line led by the marker the model must cite. Jobs appear
// in the order of their first source, and inside a job the excerpts run by start time, so the text
// reads in sequence even when the hits came in another order.
std::string build_library_context(const std::vector<AnswerSource>& sources) {
  // The map sorts by job id, so the order of first appearance is kept in a separate list.
  std::vector<std::string> order;
  // Holds pointers into `sources` rather than copies; they stay valid because the vector is not
  // changed during this call.
  std::map<std::string, std::vector<const AnswerSource*>> groups;
  for (const AnswerSource& s : sources) {
    auto [it, inserted] = groups.try_emplace(s.job_id);
    if (inserted) order.push_back(s.job_id);
    it->second.push_back(&s);
  }
  std::string out(kContextPreamble);
  for (const std::string& job : order) {
    auto& group = groups[job];
    // Stable, so excerpts with the same start time keep the order in which they came in.
    std::ranges::stable_sort(group, [](const AnswerSource* a, const AnswerSource* b) {
      return a->start_seconds < b->start_seconds;
    });
    // A group is created together with its first entry, so front() exists. The title is taken from
    // the earliest excerpt, and a blank one gets no heading.
    const std::string_view title = util::text::trim(group.front()->job_name);
    if (!title.empty()) out += fmt::format("## Source: \"{}\"\n\n", title);
    for (const AnswerSource* s : group) {
      const std::string_view text = util::text::trim(s->text);
      // A blank excerpt is left out of the prompt, though it remains in the sources returned to
      // the caller.
      if (text.empty()) continue;
      std::string ref;
      // Documents are cited by page, or by job id alone when the page is unknown; every other kind
      // is cited by start time, such as "[<job_id>:t=1:15]".
      if (s->source_kind == "document") {
        ref = s->page ? fmt::format("[{}:p={}]", s->job_id, *s->page) : fmt::format("[{}]", s->job_id);
      } else {
        ref = fmt::format("[{}:t={}]", s->job_id, format_source_time(s->start_seconds));
      }
      // Falls back to the speaker key when the speaker has no display name.
      out += fmt::format("{} {}: {}\n", ref, s->speaker_display_name.value_or(s->speaker_key), text);
    }
    out += '\n';
  }
  return out;
}

// The excerpts and the question are separate user turns with an assistant turn between them, so
// the roles alternate after the system prompt and the question comes last.
std::vector<llm::LlmMessage> build_library_messages(const std::vector<AnswerSource>& sources,
                                                             std::string_view question) {
  using llm::LlmRole;
  return {{LlmRole::System, std::string(kLibrarySystemPrompt)},
          {LlmRole::User, build_library_context(sources)},
          {LlmRole::Assistant, std::string(kLibraryPrimedTurn)},
          {LlmRole::User, std::string(question)}};
}

Result<std::vector<std::string>> expand_scope_folders(const std::shared_ptr<db::DbState>& db,
                                                      const std::vector<std::string>& folder_ids) {
  return db->with([&](db::Conn& conn) -> Result<std::vector<std::string>> {
    // No requested folders gives an empty list, which load_scoped_speaker_names reads as the whole
    // library.
    if (folder_ids.empty()) return std::vector<std::string>{};
    return expand_folder_scope(conn, folder_ids);
  });
}

Result<std::vector<std::string>> load_scoped_speaker_names(const std::shared_ptr<db::DbState>& db,
                                                           const std::vector<std::string>& folder_ids) {
  return db->with([&](db::Conn& conn) -> Result<std::vector<std::string>> {
    // The scoped query takes all folder ids as one JSON array, for example ["a","b"], which
    // json_each unpacks into rows. One placeholder thus serves a list of any length, and ids are
    // bound as data instead of being pasted into the SQL.
    const std::string_view sql =
        folder_ids.empty() ? "SELECT DISTINCT display_name FROM speakers"
                           : "SELECT DISTINCT sp.display_name FROM speakers sp JOIN jobs j ON j.id = sp.job_id "
                             "WHERE j.folder_id IN (SELECT value FROM json_each(?1))";
    auto st = TRY_CTX(conn.prepare(sql), "prepare scoped name index");
    std::vector<std::string> names;
    auto run = [&]() -> Status {
      // The unscoped query has no parameter, so binding is done only when there are folders.
      if (!folder_ids.empty()) TRY(st.bind(1, Json(folder_ids).dump()));
      while (TRY(st.step())) names.push_back(TRY(st.get<std::string>(0)));
      return {};
    };
    TRY_CTX(run(), "query scoped name index");
    return names;
  });
}

// Runs one question from request to answer. Blocking work goes through run_blocking, and an error
// in any step ends the call at that step, before the steps after it.
Result<AskAnythingAnswer> ask_anything(const SearchContext& ctx, const AskAnythingRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  const std::string question(util::text::trim(request.query));
  if (question.empty()) return err("ask_anything called with empty query");
  // A missing folder scope and an empty one are treated alike: both mean the whole library.
  const std::vector<std::string> requested = request.folder_scope.value_or(std::vector<std::string>{});
  const std::vector<std::string> folders =
      TRY(util::runtime::run_blocking("folder expand", [&] { return expand_scope_folders(ctx.db, requested); }));
  AskAnythingAnswer answer;
  // Must return here: an empty folder list means "no restriction" to the name lookup below, so
  // going on would use speaker names from the whole library for a request that named folders.
  if (!requested.empty() && folders.empty()) {
    answer.answer = kNoFolderAnswer;
    answer.elapsed_ms = since(start);
    return answer;
  }
  answer.scope_folder_count = folders.size();
  const std::vector<std::string> names = TRY(
      util::runtime::run_blocking("scoped name index", [&] { return load_scoped_speaker_names(ctx.db, folders); }));
  // An override replaces detection even when it is an empty list, which lets a caller turn speaker
  // filtering off.
  answer.auto_detected_speakers = request.speaker_override ? *request.speaker_override
                                                           : detect_speakers_in_query(question, names);

  // The session must be loaded before the question is encoded, since the encoder fails with "e5
  // session not loaded" otherwise.
  TRY(embeddings::ensure_embedding_session(*ctx.embed, embeddings::waiting_with(ctx.load, ctx.cancel)));
  std::vector<float> vector =
      TRY(util::runtime::run_blocking("encode ask_anything query", [&]() -> Result<std::vector<float>> {
        auto v = TRY(embeddings::encode_with_state(*ctx.embed, {question}, "e5 session not loaded"));
        if (v.size() > embeddings::kEmbeddingDim) v.resize(embeddings::kEmbeddingDim);
        return v;
      }));
  LibrarySearchRequest scope;
  scope.k = request.k.value_or(kDefaultHits);
  scope.query = question;
  // The search receives the folders as requested; the expanded list serves the name lookup and the
  // folder count.
  if (!requested.empty()) scope.folder_scope = requested;
  if (!answer.auto_detected_speakers.empty()) scope.speaker_filter = answer.auto_detected_speakers;
  const std::vector<SearchHit> hits = TRY(util::runtime::run_blocking(
      "ask_anything search", [&] { return search_segments_blocking(ctx.db, std::move(vector), scope, ctx.cancel); }));
  answer.sources = hits_to_sources(hits);
  // With no sources the model is not called, so this answer needs neither a provider nor consent.
  if (answer.sources.empty()) {
    answer.answer = kNothingFoundAnswer;
    answer.elapsed_ms = since(start);
    return answer;
  }

  llm::GenerationOptions options;
  options.think_budget = llm::resolve_think_budget("chat");
  options.seed = 7;
  options.max_tokens = 1500;
  options.temperature = 0.6F;
  llm::ProviderHandle provider = ctx.llm->current();
  // Without a settings store, the consent check works with default-constructed settings.
  const settings::AnalyzeSettings analyze = ctx.settings ? ctx.settings->read().analyze : settings::AnalyzeSettings{};
  // Stays ahead of complete(), which sends transcript text to the provider. A refusal ends the
  // call here with its error.
  TRY(llm::require_transcript_consent(*provider, analyze));
  // Speaker names are personal data: the log carries how many were detected, not which.
  TLOG_INFO(kLogTarget, "ask_anything dispatch", {"provider", std::string(provider->id())},
            {"sources", answer.sources.size()}, {"detected", answer.auto_detected_speakers.size()},
            {"folder_count", folders.size()});
  auto messages = build_library_messages(answer.sources, question);
  auto reply = provider->complete(std::move(messages), options, ctx.cancel);
  if (!reply) return err(llm::llm_error_message(reply.error()));
  // trim works on the reply's own text, so the result is copied into the answer, which outlives
  // the reply.
  answer.answer = std::string(util::text::trim(*reply));
  answer.elapsed_ms = since(start);
  return answer;
}

}  // namespace talvora_offline_lib::search
