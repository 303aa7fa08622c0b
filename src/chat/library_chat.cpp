/*
 * Takes one question for a library chat thread up to the start of its streamed answer. The command
 * checks the request and the consent, stores the question, searches the help pages and, in library
 * mode, the user's passages, then builds the message list and hands it to the stream task with the
 * registered call. It returns the sources while the answer still arrives as events. The functions
 * before it turn scope, query, history and passages into text and messages without touching shared
 * state.
 */
#include "chat/library_chat.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "chat/stream.hpp"
#include "chat/threads.hpp"
#include "chat/title.hpp"
#include "chat/transcript_chat.hpp"
#include "db/db_state.hpp"
#include "embeddings/model.hpp"
#include "llm/consent.hpp"
#include "llm/dispatch.hpp"
#include "search/hybrid.hpp"
#include "settings/settings_state.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::chat {
namespace {

namespace emb = embeddings;
using Json = nlohmann::ordered_json;
constexpr std::string_view kLogTarget = "talvora_offline_lib::commands";

// Counts code points by skipping UTF-8 continuation bytes, which have the form 10xxxxxx. "né" is
// three bytes (6E C3 A9) and counts as 2, since A9 & C0 is 80. The limits on history and short
// questions are therefore in characters, not bytes.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Decoding target for scope_json. The lists are optional here so that one left out can be told
// from an empty one, a difference that matters for speakers only.
struct ScopeRecord {
  std::optional<std::vector<std::string>> folder_scope;
  std::optional<std::vector<std::string>> speaker_filter;
  std::optional<std::vector<std::string>> job_filter;
};
constexpr auto kScopeFields = util::json::fields<ScopeRecord>(
    "struct LibraryChatScope", util::json::optional("folder_scope", &ScopeRecord::folder_scope),
    util::json::optional("speaker_filter", &ScopeRecord::speaker_filter),
    util::json::optional("job_filter", &ScopeRecord::job_filter));
[[maybe_unused]] Status decode_json(const util::json::Value& v, ScopeRecord& out) {
  return util::json::decode_fields(v, out, kScopeFields);
}

struct LibraryChatStreamingRequest {
  std::string thread_id;
  std::string query;
  std::string stream_id;
  std::string context_mode;
  std::optional<std::vector<std::string>> folder_scope;
  std::optional<std::vector<std::string>> speaker_filter;
  std::optional<std::vector<std::string>> job_filter;
  std::optional<std::string> remote_consent_once;
};
constexpr auto kRequestFields = util::json::fields<LibraryChatStreamingRequest>(
    "struct LibraryChatStreamingRequest", util::json::required("thread_id", &LibraryChatStreamingRequest::thread_id),
    util::json::required("query", &LibraryChatStreamingRequest::query),
    util::json::required("stream_id", &LibraryChatStreamingRequest::stream_id),
    util::json::required("context_mode", &LibraryChatStreamingRequest::context_mode),
    util::json::optional("folder_scope", &LibraryChatStreamingRequest::folder_scope),
    util::json::optional("speaker_filter", &LibraryChatStreamingRequest::speaker_filter),
    util::json::optional("job_filter", &LibraryChatStreamingRequest::job_filter),
    util::json::optional("remote_consent_once", &LibraryChatStreamingRequest::remote_consent_once));
[[maybe_unused]] Status decode_json(const util::json::Value& v, LibraryChatStreamingRequest& out) {
  return util::json::decode_fields(v, out, kRequestFields);
}

}  // namespace

// The heading and hint quoted here must match what format_app_doc_context writes, down to "## App
// documentation:" and "(nav: TARGET)". If one side changes alone, the model no longer finds the
// token it is told to copy.
const std::string_view kLibraryChatPrompt =
    "You are an assistant that answers questions across a library of meeting and interview transcripts and uploaded "
    "documents. The excerpts below are the most relevant passages retrieved from across the library based on the "
    "user's question \u2014 they span multiple sources and may not include every relevant passage. If asked about "
    "something the excerpts don't cover, say so plainly; do not invent facts.\n"
    "\n"
    "Each retrieved source is introduced by a `## Source: \"\u2026\"` heading carrying the document's filename or job "
    "title. Treat the title itself as content \u2014 names, topics, or entities that appear only in the title still "
    "apply to every excerpt listed under it. For example, an excerpt from \"voorstel sales Jorien.docx\" is about "
    "Jorien even when the body text doesn't mention the name.\n"
    "\n"
    "Some retrieved excerpts are Talvora's own product documentation rather than the user's content \u2014 "
    "introduced by a `## App documentation: \"\u2026\"` heading, optionally followed by `(nav: TARGET)`. Use these to "
    "answer questions about whether Talvora can do something and how. When you use one and a `(nav: TARGET)` hint "
    "was shown, append the EXACT token `[[nav:TARGET]]` to your answer (e.g. `(nav: settings:dictation)` becomes "
    "`[[nav:settings:dictation]]`) so the app can render a clickable link. Never invent a nav token \u2014 only echo "
    "one copied verbatim from a hint you were actually shown.\n"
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

const std::string_view kPrivateAssistantPrompt =
    "You are a private assistant running entirely on the user's device. Be helpful, direct, and concise. Format "
    "answers in GitHub-flavored Markdown (headings, bullet/numbered lists, **bold**, tables when asked for tabular "
    "data). If you don't know something, or it needs up-to-date information you don't have, say so plainly \u2014 do "
    "not invent facts.\n"
    "\n"
    "Some messages below may introduce retrieved Talvora product-documentation excerpts under a `## App "
    "documentation: \"\u2026\"` heading, optionally followed by `(nav: TARGET)`. Use these to answer questions about "
    "whether Talvora can do something and how. When you use one and a `(nav: TARGET)` hint was shown, append the "
    "EXACT token `[[nav:TARGET]]` to your answer so the app can render a clickable link. Never invent a nav token. If "
    "no such excerpts appear in this conversation, just answer as a private assistant with no access to the user's "
    "library.\n"
    "\n"
    "No preamble, no restating the question.";

// An ordered_json keeps keys in the order they are assigned, so equal scopes give equal text. A
// scope without limits gives {"folder_scope":[],"speaker_filter":null,"job_filter":[]}. The null
// must stay apart from [], because only null turns on name recognition in the question.
std::string serialize_library_chat_scope(const LibraryChatScope& scope) {
  Json j;
  j["folder_scope"] = scope.folder_scope;
  j["speaker_filter"] = scope.speaker_filter ? Json(*scope.speaker_filter) : Json(nullptr);
  j["job_filter"] = scope.job_filter;
  return j.dump();
}

// Missing folder and job lists become empty, which means no limit, while a missing speaker filter
// stays none so that names are still looked for.
Result<LibraryChatScope> parse_library_chat_scope(std::string_view text) {
  const auto value = TRY(util::json::parse(text));
  ScopeRecord record;
  TRY(decode_json(value, record));
  return LibraryChatScope{.folder_scope = record.folder_scope.value_or(std::vector<std::string>{}),
                          .speaker_filter = std::move(record.speaker_filter),
                          .job_filter = record.job_filter.value_or(std::vector<std::string>{})};
}

// Gives a short follow-up enough words to search by. After "What did Anna say about the budget?",
// the question "And in May?" (11 characters) is searched as both texts joined by a space. From 40
// characters on, or with no user message in the history, the question stands alone. The model
// still gets the question as asked.
std::string build_turn_query(const std::vector<HistoryPair>& history, std::string_view trimmed_question) {
  if (char_count(trimmed_question) < kShortFollowUp) {
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
      if (it->first != "user") continue;
      return fmt::format("{} {}", util::text::trim(it->second), trimmed_question);
    }
  }
  return std::string(trimmed_question);
}

// Walks back from the newest message and stops at the first one that would pass the limit, so the
// window is one unbroken run. With lengths 5,000, 6,000 and 4,000 from oldest to newest, the
// totals are 4,000, 10,000 and 15,000, and the last two messages stay. Exactly 12,000 still fits.
std::vector<HistoryPair> select_history_window(const std::vector<HistoryPair>& history) {
  std::size_t total = 0;
  std::size_t first = history.size();
  for (std::size_t i = history.size(); i-- > 0;) {
    total += char_count(history[i].second);
    // The test on i exempts the newest message, so one of 20,000 characters is kept whole instead
    // of leaving the window empty.
    if (i + 1 != history.size() && total > kHistoryWindowChars) break;
    first = i;
  }
  // Never the newest message, even when it is an answer.
  while (first + 1 < history.size() && history[first].first == "assistant") ++first;
  return {history.begin() + static_cast<std::ptrdiff_t>(first), history.end()};
}

std::vector<llm::LlmMessage> history_to_messages(const std::vector<HistoryPair>& window) {
  std::vector<llm::LlmMessage> out;
  for (const auto& [role, content] : window) {
    out.push_back({role == "assistant" ? llm::LlmRole::Assistant : llm::LlmRole::User,
                   std::string(util::text::trim(content))});
  }
  return out;
}

// Groups passages so that each page gets one heading. Hits from pages A, B and A give A with two
// passages, then B. The map alone would sort by id, so `order` keeps the sequence of first
// appearance. The groups point into `hits` and copy nothing.
std::string format_app_doc_context(const std::vector<search::AnswerSource>& hits,
                                   const std::vector<search::AppDoc>& docs) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<const search::AnswerSource*>> groups;
  for (const auto& h : hits) {
    auto [it, inserted] = groups.try_emplace(h.job_id);
    if (inserted) order.push_back(h.job_id);
    it->second.push_back(&h);
  }
  std::string out;
  for (const auto& job : order) {
    const auto& group = groups[job];
    const search::AppDoc* doc = search::find_app_doc_for_job(docs, job);
    const auto target = doc ? search::app_doc_nav_target(*doc) : std::nullopt;
    out += fmt::format("## App documentation: \"{}\"", group.front()->job_name);
    if (target) out += fmt::format(" (nav: {})", *target);
    out += "\n\n";
    for (const auto* h : group) {
      const std::string_view text = util::text::trim(h->text);
      if (!text.empty()) out += fmt::format("{}\n", text);
    }
    out += '\n';
  }
  return out;
}

// Lays out a turn as system prompt, context, primed reply, history window and question. The
// context is a user message and the primed reply answers it, so a history that opens with a user
// message does not put two of them in a row.
std::vector<llm::LlmMessage> assemble_library_messages(std::string_view mode,
                                                       const std::vector<search::AnswerSource>& doc_hits,
                                                       const std::vector<search::AnswerSource>& sources,
                                                       const std::vector<search::AppDoc>& docs,
                                                       const std::vector<HistoryPair>& history,
                                                       std::string_view trimmed_question) {
  std::vector<llm::LlmMessage> out;
  if (mode == "library") {
    // Nothing found means no messages at all, not even the question, because the stream then sends
    // a fixed answer. The command's no_hits flag tests the same two lists and has to stay in step
    // with this line.
    if (doc_hits.empty() && sources.empty()) return out;
    std::string context;
    if (!doc_hits.empty()) context += format_app_doc_context(doc_hits, docs) + "\n";
    if (!sources.empty()) context += search::build_library_context(sources);
    out.push_back({llm::LlmRole::System, std::string(kLibraryChatPrompt)});
    out.push_back({llm::LlmRole::User, std::move(context)});
    out.push_back({llm::LlmRole::Assistant, std::string(kPrimedReply)});
  } else {
    out.push_back({llm::LlmRole::System, std::string(kPrivateAssistantPrompt)});
    if (!doc_hits.empty()) {
      out.push_back({llm::LlmRole::User, format_app_doc_context(doc_hits, docs)});
      out.push_back({llm::LlmRole::Assistant, std::string(kPrimedReply)});
    }
  }
  for (auto& m : history_to_messages(select_history_window(history))) out.push_back(std::move(m));
  out.push_back({llm::LlmRole::User, std::string(trimmed_question)});
  return out;
}

namespace {

// What the first search of a turn yields. The library search reuses the embedding, which stays
// empty when the model is not present; the query text is then all there is to search by.
struct Retrieval {
  std::vector<float> embedding;
  std::vector<search::AnswerSource> doc_hits;
};

// The turn query's embedding and the help passages for it. Without the embedding model the full-text
// index answers alone, as library_search does, and a turn never starts a download.
Result<Retrieval> retrieve_docs(app::AppState& state, const std::string& turn_query,
                                const util::runtime::CancellationToken& cancel) {
  Retrieval r;
  if (emb::embedding_model_present(*state.embed, state.data_dir, cancel)) {
    // Loads the session the encoding below depends on. A failure in either step ends the
    // retrieval: full text alone is the fallback for a missing model, not for a broken one.
    TRY(emb::ensure_embedding_session(*state.embed, {.app_data_dir = state.data_dir,
                                                     .events = state.events,
                                                     .probe = state.system_probe,
                                                     .cancel = cancel}));
    r.embedding = TRY(util::runtime::run_blocking("encode turn query", [&]() -> Result<std::vector<float>> {
      auto v = TRY(emb::encode_with_state(*state.embed, {turn_query}, "embedding session not loaded"));
      // Cuts a longer vector to its first kEmbeddingDim values; a shorter one is left as it is,
      // not padded.
      if (v.size() > emb::kEmbeddingDim) v.resize(emb::kEmbeddingDim);
      return v;
    }));
  } else {
    TLOG_INFO(kLogTarget, "library chat without the embedding model: full-text passages only");
  }
  r.doc_hits = TRY(util::runtime::run_blocking("app-docs search", [&] {
    return search::search_app_docs(*state.db, search::app_docs(), r.embedding, turn_query, cancel);
  }));
  return r;
}

// Errors up to and including the consent check come before this command stores the question; later
// ones can leave it in the thread. Once the stream task is started, failures reach the window as
// events and not as this command's result.
Result<Json> chat_with_library_streaming(const app::CommandArgs& args, app::AppState& state) {
  constexpr std::string_view kCommand = "chat_with_library_streaming";
  if (!state.db) return err(fmt::format("state `db` is not managed for command `{}`", kCommand));
  if (!state.embed) return err(fmt::format("state `embed` is not managed for command `{}`", kCommand));
  if (!state.llm_dispatch) return err(fmt::format("state `llmDispatch` is not managed for command `{}`", kCommand));
  const auto request = TRY(args.get<LibraryChatStreamingRequest>("request"));

  const std::string question(util::text::trim(request.query));
  if (question.empty()) return err("chat_with_library_streaming called with empty query");
  if (request.context_mode != "library" && request.context_mode != "none") {
    return err(fmt::format("invalid context_mode {} (expected 'library' or 'none')", request.context_mode));
  }
  // A stream id the event names cannot carry would drop every event of the answer unseen.
  TRY(validate_stream_id(request.stream_id));
  // Registered first: a stop from the window while the turn is searched still ends its answer.
  llm::LlmCalls::Call call = begin_chat_call(state.llm_calls.get(), request.stream_id, state.shutdown);
  // The searches below stop on this token. The answer stream goes by the token of the call itself,
  // which moves into the stream task at the end.
  const TurnCancel turn_cancel(call, args.cancel());
  const std::string scope_json = serialize_library_chat_scope(
      {.folder_scope = request.folder_scope.value_or(std::vector<std::string>{}),
       .speaker_filter = request.speaker_filter,
       .job_filter = request.job_filter.value_or(std::vector<std::string>{})});

  // A per-job thread is refused before the question is stored anywhere.
  const std::string mode = TRY(util::runtime::run_blocking("check library thread", [&] {
    return library_turn_mode(*state.db, request.thread_id, request.context_mode);
  }));
  // A library turn sends the library's passages, and the thread's earlier answers that quote them,
  // whatever this turn's search finds: a provider off this machine gets it only with the user's
  // consent, asked before anything is stored or searched.
  const auto provider = state.llm_dispatch->current();
  // The provider is fetched once, and the handle checked here is the one the title task and the
  // stream use, so a provider chosen during the turn does not take over unchecked. "none" mode
  // skips the check, as it adds no library passages.
  if (mode == "library") {
    const settings::AnalyzeSettings analyze =
        state.settings ? state.settings->read().analyze : settings::AnalyzeSettings{};
    TRY(llm::require_transcript_consent(*provider, analyze, request.remote_consent_once));
  }
  const LibraryTurnStart start = TRY(util::runtime::run_blocking("persist library user message", [&] {
    return start_library_turn(*state.db, request.thread_id, question, request.context_mode, scope_json);
  }));
  if (start.context_mode == "job") {
    return err(fmt::format("thread {} is a per-job chat thread \u2014 use chat_with_transcript_streaming",
                           request.thread_id));
  }
  // Mode and scope are taken from what start_library_turn answered, not from the request, so the
  // turn follows the thread's own values.
  const bool library = start.context_mode == "library";
  auto scope = TRY_CTX(parse_library_chat_scope(start.scope_json), "parse scope_json for thread {}", request.thread_id);
  std::vector<HistoryPair> history;
  for (const auto& m : start.history) history.emplace_back(m.role, m.content);
  const std::string turn_query = build_turn_query(history, question);

  // Starts out empty so that a "none" turn can go on without help pages when their search fails. A
  // library turn ends with the error instead, since going on could pass a failed search off as one
  // that found nothing.
  Retrieval retrieval;
  if (auto r = retrieve_docs(state, turn_query, turn_cancel.token()); r) {
    retrieval = std::move(*r);
  } else if (library) {
    return err(r.error());
  } else {
    TLOG_WARN(kLogTarget, "app-docs retrieval failed in none-mode chat; continuing without app-doc sources",
              {"error", r.error()});
  }

  std::vector<search::AnswerSource> sources;
  std::vector<std::string> detected;
  if (library) {
    const auto subtree = TRY(util::runtime::run_blocking(
        "folder expand", [&] { return search::expand_scope_folders(state.db, scope.folder_scope); }));
    std::vector<std::string> speakers;
    // A filter that is present wins even when empty: [] skips name recognition and, further down,
    // sets no speaker limit. Names are looked for only when the thread has no filter, and only
    // then can `detected` be filled.
    if (scope.speaker_filter) {
      speakers = *scope.speaker_filter;
    } else {
      const auto names = TRY(util::runtime::run_blocking(
          "scoped name index", [&] { return search::load_scoped_speaker_names(state.db, subtree); }));
      // Looks at the question alone, not at turn_query. After a question about Anna, the follow-up
      // "And the budget?" is searched together with that question, but Anna does not become a
      // speaker filter through it.
      detected = search::detect_speakers_in_query(question, names);
      speakers = detected;
    }
    search::LibrarySearchRequest search_request;
    search_request.k = kLibraryChatHits;
    search_request.query = turn_query;
    // Empty lists are left unset rather than passed on, so that "no limit" cannot be taken for a
    // filter that matches nothing.
    if (!scope.folder_scope.empty()) search_request.folder_scope = scope.folder_scope;
    if (!speakers.empty()) search_request.speaker_filter = speakers;
    if (!scope.job_filter.empty()) search_request.job_filter = scope.job_filter;
    const auto hits = TRY(util::runtime::run_blocking("library chat search", [&] {
      return search::search_segments_blocking(state.db, retrieval.embedding, search_request, turn_cancel.token());
    }));
    // Drops help pages the library search turned up: they come in through doc_hits and must not be
    // listed or cited as the user's own sources. If 3 of 20 hits are help pages, 17 sources
    // remain.
    for (auto& s : search::hits_to_sources(hits)) {
      if (!s.job_id.starts_with(search::kAppDocJobPrefix)) sources.push_back(std::move(s));
    }
  }
  auto messages = assemble_library_messages(start.context_mode, retrieval.doc_hits, sources, search::app_docs(),
                                            history, question);
  // Only a new thread gets a title task. It listens to shutdown and not to the call's token, so
  // stopping the answer does not stop the title.
  if (start.created) {
    spawn_title_task({.question = question,
                      .thread_id = request.thread_id,
                      .provider = provider,
                      .db = state.db,
                      .library = true,
                      .cancel = state.shutdown});
  }
  // True exactly when assemble_library_messages returned an empty list, which must not go to the
  // provider. In "none" mode it is false even when nothing was found, because the model can still
  // answer.
  const bool no_hits = library && sources.empty() && retrieval.doc_hits.empty();
  const std::string event_name = std::string(kChatEventPrefix) + request.stream_id;
  TLOG_INFO(kLogTarget, "starting library chat stream", {"provider", std::string(provider->id())},
            {"stream_id", request.stream_id}, {"context_mode", start.context_mode},
            {"sources", static_cast<std::int64_t>(sources.size())});
  auto [sender, receiver] = llm::token_stream();
  // The task takes over the call and holds it until the stream has ended, so `call` must not be
  // used after this.
  spawn_chat_stream({.messages = std::move(messages),
                     .options = chat_options(),
                     .events = state.events,
                     .event_name = event_name,
                     .thread_id = request.thread_id,
                     .sender = std::move(sender),
                     .receiver = std::move(receiver),
                     .provider = provider,
                     .db = state.db,
                     .library = true,
                     .no_hits = no_hits,
                     .call = std::move(call)});
  Json out;
  out["context_mode"] = start.context_mode;
  Json list = Json::array();
  for (const auto& s : sources) list.push_back(search::to_json(s));
  out["sources"] = std::move(list);
  out["auto_detected_speakers"] = detected;
  return out;
}

}  // namespace

void register_library_chat_commands(app::CommandTable& table) {
  // A turn may load the embedding model and search at length: never on the task pool.
  table.add("chat_with_library_streaming", app::OwnTask{app::deadlines::model_work}, {"request"}, chat_with_library_streaming);
}

}  // namespace talvora_offline_lib::chat
