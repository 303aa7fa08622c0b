/*
 * Handles the window's chat commands: listing, reading and deleting stored threads, and running a
 * turn against one job's transcript. The thread commands each take the database lock for one short
 * piece of work and answer with JSON. The two turn commands share prepare_transcript_turn, which
 * loads the transcript, fixes the provider and checks consent before a question is stored or sent.
 * From there the streaming turn stores the question and hands the answer to a background task,
 * while the other waits and returns it whole. Both register their call before preparing, so that
 * an early stop is not lost.
 */
#include "chat/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "chat/docx_export.hpp"
#include "chat/library_chat.hpp"
#include "chat/stream.hpp"
#include "chat/threads.hpp"
#include "chat/title.hpp"
#include "chat/transcript_chat.hpp"
#include "db/conn.hpp"
#include "db/db_state.hpp"
#include "llm/consent.hpp"
#include "llm/dispatch.hpp"
#include "settings/settings_state.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::chat {
namespace {

using app::CommandArgs;
using app::Dispatch;
using Json = nlohmann::ordered_json;

// The error text with_conn gives when the lock could not be taken.
constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// Gives a shared owner rather than a reference, so the database state lives at least as long as
// the command using it. The command name serves only the error text.
Result<std::shared_ptr<db::DbState>> db_of(const app::AppState& state, std::string_view command) {
  if (!state.db) return err(fmt::format("state `db` is not managed for command `{}`", command));
  return state.db;
}

// The commands lock on their own task and run their one statement there.
template <typename F>
auto with_conn(const db::DbState& db, F&& f) -> std::invoke_result_t<F, db::Conn&> {
  // The guard lives until f has returned, so the connection stays locked for the whole call. f
  // must finish with the connection inside itself and return plain values, not statements or
  // references into it.
  auto guard = db.lock();
  if (!guard) return err(std::string(kPoisonedLock));
  return std::forward<F>(f)(guard->conn());
}

// list_threads reads these seven columns by position, so a column added or moved here must change
// there too. The subquery gives 0 for a thread without messages. The trailing space lets a WHERE
// clause be appended directly.
constexpr std::string_view kThreadSelect =
    "SELECT id, job_id, context_mode, title, created_at, updated_at, "
    "(SELECT COUNT(*) FROM chat_thread_messages m WHERE m.thread_id = t.id) FROM chat_threads t ";

// Runs a query built on kThreadSelect and turns its rows into a JSON array. job_id must be given
// exactly when the SQL has a ?1, since it is the only value bound. `what` names the query in the
// errors of all stages: prepare, query and decode.
Result<Json> list_threads(db::Conn& conn, std::string_view sql, const std::optional<std::string>& job_id,
                          std::string_view what) {
  auto st = TRY_CTX(conn.prepare(sql), "prepare {}", what);
  if (job_id) TRY_CTX(st.bind_all(*job_id), "query {}", what);
  Json out = Json::array();
  while (TRY_CTX(st.step(), "query {}", what)) {
    // The lambda gathers the failures of the seven column reads, so one "decode" context covers
    // them all. A single row that cannot be decoded fails the whole list rather than being
    // skipped.
    auto row = [&]() -> Result<ChatThread> {
      ChatThread t;
      t.id = TRY(st.get<std::string>(0));
      // Null for a library thread, which belongs to no job.
      t.job_id = TRY(st.get<std::optional<std::string>>(1));
      t.context_mode = TRY(st.get<std::string>(2));
      t.title = TRY(st.get<std::string>(3));
      t.created_at = TRY(st.get<std::int64_t>(4));
      t.updated_at = TRY(st.get<std::int64_t>(5));
      t.message_count = TRY(st.get<std::int64_t>(6));
      return t;
    };
    out.push_back(to_json(TRY_CTX(row(), "decode {}", what)));
  }
  // Without rows this is an empty array, not null, because `out` starts as an array.
  return out;
}

Result<Json> list_chat_threads(const CommandArgs& args, app::AppState& state) {
  auto db = TRY(db_of(state, "list_chat_threads"));
  const std::string job_id = TRY(args.get<std::string>("jobId"));
  // Built once, on the first call, and reused. The threads changed last come first.
  static const std::string sql = std::string(kThreadSelect) + "WHERE job_id = ?1 ORDER BY updated_at DESC";
  return with_conn(*db, [&](db::Conn& c) { return list_threads(c, sql, job_id, "list_threads"); });
}

Result<Json> list_library_chat_threads(const CommandArgs&, app::AppState& state) {
  auto db = TRY(db_of(state, "list_library_chat_threads"));
  // A null job_id is what marks a library thread. The statement has no parameter, hence the
  // nullopt passed below.
  static const std::string sql = std::string(kThreadSelect) + "WHERE job_id IS NULL ORDER BY updated_at DESC";
  return with_conn(*db, [&](db::Conn& c) { return list_threads(c, sql, std::nullopt, "list_library_threads"); });
}

Result<Json> get_chat_thread(const CommandArgs& args, app::AppState& state) {
  auto db = TRY(db_of(state, "get_chat_thread"));
  const std::string id = TRY(args.get<std::string>("threadId"));
  const auto thread = TRY(with_conn(*db, [&](db::Conn& c) { return get_thread(c, id); }));
  // An unknown id is not an error here: the answer is JSON null, and the caller has to tell it
  // from a thread.
  return thread ? to_json(*thread) : Json();
}

Result<Json> get_chat_thread_messages(const CommandArgs& args, app::AppState& state) {
  auto db = TRY(db_of(state, "get_chat_thread_messages"));
  const std::string id = TRY(args.get<std::string>("threadId"));
  // The lock is held only while the rows are read; turning them into JSON happens after its
  // release.
  const auto messages = TRY(with_conn(*db, [&](db::Conn& c) { return get_thread_messages(c, id); }));
  Json out = Json::array();
  for (const auto& m : messages) out.push_back(to_json(m));
  return out;
}

// Deletes a thread only when both ids match, so a thread id paired with the wrong job, or the id
// of a library thread, removes nothing and is reported as an error.
Result<Json> delete_chat_thread(const CommandArgs& args, app::AppState& state) {
  auto db = TRY(db_of(state, "delete_chat_thread"));
  const std::string job_id = TRY(args.get<std::string>("jobId"));
  const std::string id = TRY(args.get<std::string>("threadId"));
  const auto n = TRY(with_conn(*db, [&](db::Conn& c) -> Result<std::int64_t> {
    return TRY_CTX(c.execute("DELETE FROM chat_threads WHERE id = ?1 AND job_id = ?2", id, job_id), "delete_thread {}", id);
  }));
  // Zero rows means the pair did not match, which also happens when the same delete is sent twice.
  if (n == 0) return err(fmt::format("delete_thread: no row for id={} job_id={}", id, job_id));
  return Json();
}

Result<Json> delete_library_chat_thread(const CommandArgs& args, app::AppState& state) {
  auto db = TRY(db_of(state, "delete_library_chat_thread"));
  const std::string id = TRY(args.get<std::string>("threadId"));
  const auto n = TRY(with_conn(*db, [&](db::Conn& c) -> Result<std::int64_t> {
    // The IS NULL test keeps this command from deleting a job's thread, whose id would otherwise
    // match.
    return TRY_CTX(c.execute("DELETE FROM chat_threads WHERE id = ?1 AND job_id IS NULL", id),
                   "delete_library_thread {}", id);
  }));
  if (n == 0) return err(fmt::format("delete_library_thread: no library thread for id={}", id));
  return Json();
}

struct ChatStreamingRequest {
  std::string job_id;
  std::string thread_id;
  std::string query;
  std::string stream_id;
  std::optional<std::string> remote_consent_once;
};
// The quoted keys are the names in the request's JSON. Renaming a member leaves the format alone;
// renaming a key changes what the window must send.
constexpr auto kStreamingFields = util::json::fields<ChatStreamingRequest>(
    "struct ChatStreamingRequest", util::json::required("job_id", &ChatStreamingRequest::job_id),
    util::json::required("thread_id", &ChatStreamingRequest::thread_id),
    util::json::required("query", &ChatStreamingRequest::query),
    util::json::required("stream_id", &ChatStreamingRequest::stream_id),
    util::json::optional("remote_consent_once", &ChatStreamingRequest::remote_consent_once));
[[maybe_unused]] Status decode_json(const util::json::Value& v, ChatStreamingRequest& out) {
  return util::json::decode_fields(v, out, kStreamingFields);
}

// What a turn carries on from its checks. The provider is picked once and held here, so the one
// that passed the consent check is also the one that sizes the context and answers, even if the
// current provider changes meanwhile.
struct PreparedTurn {
  std::vector<ChatLine> lines;
  llm::ProviderHandle provider;
};

// What every per-job turn checks before it stores anything: the states, a transcript to talk
// about, and for a provider off this machine the user's consent to send it the transcript.
Result<PreparedTurn> prepare_transcript_turn(app::AppState& state, std::string_view command, const std::string& job_id,
                                             const std::optional<std::string>& consent_once) {
  auto db = TRY(db_of(state, command));
  if (!state.embed) return err(fmt::format("state `embed` is not managed for command `{}`", command));
  if (!state.llm_dispatch) return err(fmt::format("state `llmDispatch` is not managed for command `{}`", command));
  PreparedTurn turn;
  // The segments are read on the blocking pool, as a long transcript can take a while to load.
  turn.lines = TRY(util::runtime::run_blocking(
      "load segments for chat", [&] { return db->with([&](db::Conn& c) { return load_chat_lines(c, job_id); }); }));
  if (turn.lines.empty()) return err("nothing to chat about: this job has no transcript text");
  turn.provider = state.llm_dispatch->current();
  // Without a settings state the consent check works from the default analyze settings.
  const settings::AnalyzeSettings analyze = state.settings ? state.settings->read().analyze : settings::AnalyzeSettings{};
  // The last check: a refusal ends the turn here, before the callers build messages from the
  // transcript or call the provider.
  TRY(llm::require_transcript_consent(*turn.provider, analyze, consent_once));
  return turn;
}

// Reduces stored messages to (role, content) pairs in their stored order, the shape
// build_transcript_chat_messages takes for both kinds of turn.
std::vector<std::pair<std::string, std::string>> history_pairs(const std::vector<ChatThreadMessage>& history) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : history) out.emplace_back(m.role, m.content);
  return out;
}

// Starts a streamed answer and returns only the chosen mode; the text follows as events named
// after the stream id. The order matters: check the id, register the call, prepare, store the
// question, build the messages, then spawn. A failure before the spawn comes back as this
// command's error, not as an event.
Result<Json> chat_with_transcript_streaming(const CommandArgs& args, app::AppState& state) {
  const ChatStreamingRequest request = TRY(args.get<ChatStreamingRequest>("request"));
  // A stream id the event names cannot carry would drop every event of the answer unseen.
  TRY(validate_stream_id(request.stream_id));
  // Registered first: a stop from the window while the turn is prepared still ends its answer.
  llm::LlmCalls::Call call = begin_chat_call(state.llm_calls.get(), request.stream_id, state.shutdown);
  // Made from both the registered call and the command's own token; building the messages below
  // watches the token it gives.
  const TurnCancel turn_cancel(call, args.cancel());
  // Comes before start_turn, so a turn refused for lack of consent or of a transcript adds no
  // message to the thread.
  PreparedTurn turn = TRY(
      prepare_transcript_turn(state, "chat_with_transcript_streaming", request.job_id, request.remote_consent_once));
  // Stores the question and gives back the thread's history, together with whether this turn
  // created the thread.
  const TurnStart start = TRY(util::runtime::run_blocking("persist user message", [&] {
    return start_turn(*state.db, request.thread_id, request.job_id, request.query);
  }));
  const TranscriptChatMessages built = TRY(build_transcript_chat_messages(
      state, request.job_id, request.query, history_pairs(start.history), turn.lines, turn.provider->context_window(),
      turn_cancel.token()));
  // Only the turn that created the thread asks for a title. The task gets the shutdown token and
  // not the turn's, so stopping the answer does not stop the naming.
  if (start.created) {
    spawn_title_task({.question = request.query,
                      .thread_id = request.thread_id,
                      .provider = turn.provider,
                      .db = state.db,
                      .cancel = state.shutdown});
  }
  const std::string event_name = std::string(kChatEventPrefix) + request.stream_id;
  TLOG_INFO("talvora_offline_lib::commands", "starting streaming chat", {"job_id", request.job_id},
            {"provider", std::string(turn.provider->id())}, {"stream_id", request.stream_id},
            {"mode", std::string(to_string(built.mode))});
  auto [sender, receiver] = llm::token_stream();
  // The call moves into the stream task, because its registration has to outlast this command: it
  // is what a later stop finds while the answer is still running. Both ends of the token stream go
  // along too.
  spawn_chat_stream({.messages = built.messages,
                     .options = chat_options(),
                     .events = state.events,
                     .event_name = event_name,
                     .thread_id = request.thread_id,
                     .sender = std::move(sender),
                     .receiver = std::move(receiver),
                     .provider = turn.provider,
                     .db = state.db,
                     .call = std::move(call)});
  return Json{{"mode", to_string(built.mode)}};
}

struct ChatMessage {
  std::string role;
  std::string content;
};
constexpr auto kMessageFields = util::json::fields<ChatMessage>(
    "struct ChatMessage", util::json::required("role", &ChatMessage::role),
    util::json::required("content", &ChatMessage::content));
[[maybe_unused]] Status decode_json(const util::json::Value& v, ChatMessage& out) {
  return util::json::decode_fields(v, out, kMessageFields);
}

// The request of the unstreamed turn. It carries its own history and no thread id, and its handler
// stores neither the question nor the answer.
struct ChatRequest {
  std::string job_id;
  std::string query;
  std::vector<ChatMessage> history;
  std::optional<std::string> remote_consent_once;
};
constexpr auto kChatFields = util::json::fields<ChatRequest>(
    "struct ChatRequest", util::json::required("job_id", &ChatRequest::job_id),
    util::json::required("query", &ChatRequest::query), util::json::required("history", &ChatRequest::history),
    util::json::optional("remote_consent_once", &ChatRequest::remote_consent_once));
[[maybe_unused]] Status decode_json(const util::json::Value& v, ChatRequest& out) {
  return util::json::decode_fields(v, out, kChatFields);
}

// Answers in one piece: the command returns once the provider has finished, with the trimmed
// answer, the time taken and the mode.
Result<Json> chat_with_transcript(const CommandArgs& args, app::AppState& state) {
  const ChatRequest request = TRY(args.get<ChatRequest>("request"));
  // Taken before the preparation, so elapsed_ms covers loading the transcript and building the
  // messages as well as the provider's work. The steady clock is not disturbed by changes to the
  // system time.
  const auto start = std::chrono::steady_clock::now();
  // The window stops the answer with `cancel_llm_call` (kind "chat", the job's id); registered first,
  // so a stop while the turn is prepared ends it too.
  const llm::LlmCalls::Call call =
      llm::begin_call(state.llm_calls.get(), llm::CallKind::chat, request.job_id, args.cancel());
  PreparedTurn turn =
      TRY(prepare_transcript_turn(state, "chat_with_transcript", request.job_id, request.remote_consent_once));
  std::vector<std::pair<std::string, std::string>> history;
  for (const auto& m : request.history) history.emplace_back(m.role, m.content);
  const TranscriptChatMessages built =
      TRY(build_transcript_chat_messages(state, request.job_id, request.query, history, turn.lines,
                                         turn.provider->context_window(), call.token()));
  TLOG_INFO("talvora_offline_lib::commands", "chat via dispatch", {"job_id", request.job_id},
            {"provider", std::string(turn.provider->id())}, {"mode", std::string(to_string(built.mode))},
            {"msg_count", static_cast<std::int64_t>(built.messages.size())});
  // On this thread: a remote answer waits for its server, which no thread of the blocking pool may
  // do, and a local one moves its generation there itself.
  const auto reply = turn.provider->complete(built.messages, chat_options(), call.token());
  // The provider fails with an error type of its own, so it is turned into a message here rather
  // than passed on by TRY.
  if (!reply) return err(llm::llm_error_message(reply.error()));
  const auto elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  const std::string answer(util::text::trim(*reply));
  TLOG_INFO("talvora_offline_lib::commands", "chat answer generated", {"job_id", request.job_id},
            {"elapsed_ms", elapsed_ms}, {"chars", static_cast<std::uint64_t>(answer.size())});
  return Json{{"answer", answer}, {"elapsed_ms", elapsed_ms}, {"mode", to_string(built.mode)}};
}

}  // namespace

// Ties each command name to its handler. The argument names in braces are the keys the handlers
// read with args.get, so the two must change together. The calls at the end add the library chat
// and export commands, so one call here registers them too.
void register_commands(app::CommandTable& table) {
  table.add("list_chat_threads", Dispatch::task, {"jobId"}, list_chat_threads);
  table.add("list_library_chat_threads", Dispatch::task, {}, list_library_chat_threads);
  table.add("get_chat_thread", Dispatch::task, {"threadId"}, get_chat_thread);
  table.add("get_chat_thread_messages", Dispatch::task, {"threadId"}, get_chat_thread_messages);
  table.add("delete_chat_thread", Dispatch::task, {"jobId", "threadId"}, delete_chat_thread);
  table.add("delete_library_chat_thread", Dispatch::task, {"threadId"}, delete_library_chat_thread);
  // A turn may load the embedding model or wait for a whole answer: never on the task pool.
  table.add("chat_with_transcript", app::OwnTask{app::deadlines::model_work}, {"request"}, chat_with_transcript);
  table.add("chat_with_transcript_streaming", app::OwnTask{app::deadlines::model_work}, {"request"}, chat_with_transcript_streaming);
  register_library_chat_commands(table);
  register_chat_export_commands(table);
}

}  // namespace talvora_offline_lib::chat
