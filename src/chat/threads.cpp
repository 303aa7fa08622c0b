/*
 * Stores chat threads and their messages through SQL and turns the records into JSON. A turn opens
 * with start_turn or start_library_turn, which in one transaction creates the thread if its id is
 * new, checks whose it is, reads the history and adds the question; persist_assistant_message adds
 * the answer later. Functions that take a DbState get a connection through db.with, while those
 * that take a Conn run on the one their caller holds, which lets them join the caller's
 * transaction. A return before the commit leaves nothing of the turn stored.
 */
#include "chat/threads.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/conn.hpp"
#include "db/db_state.hpp"
#include "db/tx.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::chat {
namespace {

// Counted in code points, not bytes, so the limit is the same for every script.
constexpr std::size_t kTitleChars = 60;

}  // namespace

// A library thread's job_id is written as an explicit null, so the key is present for both kinds
// of thread.
nlohmann::ordered_json to_json(const ChatThread& t) {
  return nlohmann::ordered_json{{"id", t.id},
                                {"job_id", t.job_id ? nlohmann::ordered_json(*t.job_id) : nlohmann::ordered_json()},
                                {"context_mode", t.context_mode},
                                {"title", t.title},
                                {"message_count", t.message_count},
                                {"created_at", t.created_at},
                                {"updated_at", t.updated_at}};
}

nlohmann::ordered_json to_json(const ChatThreadMessage& m) {
  return nlohmann::ordered_json{{"role", m.role}, {"content", m.content}, {"created_at", m.created_at}};
}

// Walks the trimmed question to its end one code point at a time and notes the byte offset at
// which the 61st begins. A question of exactly 60 code points comes back whole; one of 61 loses
// its last and gains the ellipsis. A blank question gives an empty title.
std::string fallback_thread_title(std::string_view question) {
  const std::string_view trimmed = util::text::trim(question);
  std::size_t chars = 0;
  std::size_t cut = 0;
  for (std::string_view rest = trimmed; !rest.empty(); ++chars) {
    // Here `rest` starts at the 61st code point, so the difference is the byte length of the first
    // 60. With 70 two-byte letters, 140 - 20 gives a cut at byte 120, on a character boundary.
    if (chars == kTitleChars) cut = trimmed.size() - rest.size();
    const auto d = util::text::first_code_point(rest);
    // Steps at least one byte even when the decoder reports length 0; otherwise the loop would
    // never end.
    rest.remove_prefix(d.len == 0 ? 1 : d.len);
  }
  if (chars <= kTitleChars) return std::string(trimmed);
  return std::string(trimmed.substr(0, cut)) + "\u2026";
}

// Runs two statements without a transaction of its own. The callers here open one first, so that a
// message is not kept without its bump.
Status append_message(db::Conn& conn, const std::string& thread_id, std::string_view role, std::string_view content,
                      std::int64_t created_at) {
  TRY_CTX(conn.execute("INSERT INTO chat_thread_messages(thread_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4)",
                       thread_id, role, content, created_at),
          "append_message {}", thread_id);
  // Takes the message's own time, not a new clock reading, so the thread's updated_at equals the
  // created_at of its latest message.
  TRY_CTX(conn.execute("UPDATE chat_threads SET updated_at = ?2 WHERE id = ?1", thread_id, created_at),
          "bump thread updated_at {}", thread_id);
  return {};
}

Result<std::vector<ChatThreadMessage>> get_thread_messages(db::Conn& conn, const std::string& thread_id) {
  // Sorting by id gives messages stored in the same millisecond a fixed order, which created_at
  // alone could not.
  auto st = TRY_CTX(conn.prepare("SELECT role, content, created_at FROM chat_thread_messages WHERE thread_id = ?1 "
                                 "ORDER BY id ASC"),
                    "prepare get_thread_messages");
  TRY_CTX(st.bind_all(thread_id), "query get_thread_messages");
  std::vector<ChatThreadMessage> out;
  // A thread without messages, or an unknown id, ends the loop at once and yields an empty list,
  // not an error.
  while (TRY_CTX(st.step(), "query get_thread_messages")) {
    ChatThreadMessage m;
    m.role = TRY_CTX(st.get<std::string>(0), "decode get_thread_messages");
    m.content = TRY_CTX(st.get<std::string>(1), "decode get_thread_messages");
    m.created_at = TRY_CTX(st.get<std::int64_t>(2), "decode get_thread_messages");
    out.push_back(std::move(m));
  }
  return out;
}

// An id that matches no row changes nothing and still counts as success, since the row count is
// not looked at.
Status update_title(db::Conn& conn, const std::string& thread_id, const std::string& title) {
  TRY_CTX(conn.execute("UPDATE chat_threads SET title = ?2 WHERE id = ?1", thread_id, title), "update_title {}",
          thread_id);
  return {};
}

Result<std::optional<ChatThread>> get_thread(db::Conn& conn, const std::string& thread_id) {
  // The lambda gathers the failures of all the steps, so one TRY_CTX at the end gives them the
  // same "get_thread" context.
  auto read = [&]() -> Result<std::optional<ChatThread>> {
    // The column numbers below follow this SELECT, in which the message count comes last, not the
    // order of the struct's fields. A column added in the middle shifts them.
    auto st = TRY(conn.prepare(
        "SELECT id, job_id, context_mode, title, created_at, updated_at, "
        "(SELECT COUNT(*) FROM chat_thread_messages m WHERE m.thread_id = t.id) FROM chat_threads t WHERE id = ?1"));
    TRY(st.bind_all(thread_id));
    if (!TRY(st.step())) return std::optional<ChatThread>();
    ChatThread t;
    t.id = TRY(st.get<std::string>(0));
    t.job_id = TRY(st.get<std::optional<std::string>>(1));
    t.context_mode = TRY(st.get<std::string>(2));
    t.title = TRY(st.get<std::string>(3));
    t.created_at = TRY(st.get<std::int64_t>(4));
    t.updated_at = TRY(st.get<std::int64_t>(5));
    t.message_count = TRY(st.get<std::int64_t>(6));
    return std::optional<ChatThread>(std::move(t));
  };
  return TRY_CTX(read(), "get_thread {}", thread_id);
}

// Title and time are worked out before the transaction begins, and the same `now` goes into a new
// thread and its first message.
Result<TurnStart> start_turn(const db::DbState& db, const std::string& thread_id, const std::string& job_id,
                             const std::string& question) {
  return db.with([&](db::Conn& conn) -> Result<TurnStart> {
    const std::string title = fallback_thread_title(question);
    const std::int64_t now = util::now_ms();
    auto tx = TRY_CTX(db::Tx::begin(conn), "start_turn txn begin");
    TurnStart out;
    // execute returns the number of rows changed: 1 for a new thread, 0 when the id exists. In the
    // second case the stored title and times stay as they were.
    out.created = TRY_CTX(conn.execute("INSERT INTO chat_threads(id, job_id, title, created_at, updated_at) "
                                       "VALUES (?1, ?2, ?3, ?4, ?4) ON CONFLICT(id) DO NOTHING",
                                       thread_id, job_id, title, now),
                          "upsert_thread {}", thread_id) == 1;
    if (!out.created) {
      // Continuing a thread is allowed only for this job's own threads: another job's thread or a
      // library thread would otherwise receive this job's question and transcript.
      auto st = TRY_CTX(conn.prepare("SELECT job_id FROM chat_threads WHERE id = ?1"), "upsert_thread {}", thread_id);
      TRY_CTX(st.bind_all(thread_id), "upsert_thread {}", thread_id);
      // Stays empty when the stored job_id is NULL. An empty optional never equals a string, so
      // the comparison below also refuses library threads.
      std::optional<std::string> owner;
      if (TRY_CTX(st.step(), "upsert_thread {}", thread_id)) {
        owner = TRY_CTX(st.get<std::optional<std::string>>(0), "upsert_thread {}", thread_id);
      }
      if (owner != job_id) return err(fmt::format("start_turn: thread {} does not belong to job {}", thread_id, job_id));
    }
    // Must come before append_message: the history would otherwise already hold this turn's
    // question, which the prompt adds separately as its last message.
    out.history = TRY(get_thread_messages(conn, thread_id));
    TRY(append_message(conn, thread_id, "user", question, now));
    TRY_CTX(tx.commit(), "start_turn commit");
    return out;
  });
}

Result<LibraryTurnStart> start_library_turn(const db::DbState& db, const std::string& thread_id,
                                            const std::string& question, const std::string& context_mode,
                                            const std::string& scope_json) {
  return db.with([&](db::Conn& conn) -> Result<LibraryTurnStart> {
    const std::string title = fallback_thread_title(question);
    const std::int64_t now = util::now_ms();
    // Checked before the transaction, so a refused mode writes nothing.
    if (context_mode == "job") return err("start_library_turn: context_mode 'job' is reserved for per-job threads");
    auto tx = TRY_CTX(db::Tx::begin(conn), "start_library_turn txn begin");
    LibraryTurnStart out;
    out.created = TRY_CTX(conn.execute("INSERT INTO chat_threads(id, job_id, context_mode, scope_json, title, "
                                       "created_at, updated_at) VALUES (?1, NULL, ?2, ?3, ?4, ?5, ?5) "
                                       "ON CONFLICT(id) DO NOTHING",
                                       thread_id, context_mode, scope_json, title, now),
                          "start_library_turn insert {}", thread_id) == 1;
    // Reads the row back whether it was just inserted or already there, so the turn runs with what
    // is stored. If the thread was created as "none" and this turn asks for "library",
    // `out.context_mode` is "none".
    auto read = [&]() -> Result<std::optional<std::string>> {
      auto st = TRY(conn.prepare("SELECT job_id, context_mode, scope_json FROM chat_threads WHERE id = ?1"));
      TRY(st.bind_all(thread_id));
      if (!TRY(st.step())) return err("no row");
      auto job = TRY(st.get<std::optional<std::string>>(0));
      out.context_mode = TRY(st.get<std::string>(1));
      out.scope_json = TRY(st.get<std::string>(2));
      return job;
    };
    const auto job = TRY_CTX(read(), "start_library_turn read scope {}", thread_id);
    // A job id on the row means the insert met an existing per-job thread; leaving here skips the
    // commit.
    if (job) return err(fmt::format("start_library_turn: thread {} belongs to job {} — not a library thread", thread_id, *job));
    out.history = TRY(get_thread_messages(conn, thread_id));
    TRY(append_message(conn, thread_id, "user", question, now));
    TRY_CTX(tx.commit(), "start_library_turn commit");
    return out;
  });
}

// "none" is only a filler for an id that has no row yet. The returned mode is dropped, and only a
// refusal matters.
Status check_library_thread(const db::DbState& db, const std::string& thread_id) {
  TRY(library_turn_mode(db, thread_id, "none"));
  return {};
}

Result<std::string> library_turn_mode(const db::DbState& db, const std::string& thread_id,
                                      const std::string& requested_mode) {
  return db.with([&](db::Conn& conn) -> Result<std::string> {
    auto st = TRY_CTX(conn.prepare("SELECT job_id, context_mode FROM chat_threads WHERE id = ?1"),
                      "start_library_turn read scope {}", thread_id);
    TRY_CTX(st.bind_all(thread_id), "start_library_turn read scope {}", thread_id);
    // An unknown id is not an error: start_library_turn will create the thread, so the requested
    // mode applies.
    if (!TRY_CTX(st.step(), "start_library_turn read scope {}", thread_id)) return requested_mode;
    const auto job = TRY_CTX(st.get<std::optional<std::string>>(0), "start_library_turn read scope {}", thread_id);
    if (job) return err(fmt::format("start_library_turn: thread {} belongs to job {} — not a library thread", thread_id, *job));
    const auto mode = TRY_CTX(st.get<std::string>(1), "start_library_turn read scope {}", thread_id);
    // The job id is NULL at this point, but the row can still carry the mode "job", so the mode
    // needs its own check.
    if (mode == "job") {
      return err(fmt::format("thread {} is a per-job chat thread — use chat_with_transcript_streaming", thread_id));
    }
    return mode;
  });
}

Status persist_assistant_message(const db::DbState& db, const std::string& thread_id, const std::string& answer) {
  return db.with([&](db::Conn& conn) -> Status {
    // Read when the answer is stored, so a long answer moves the thread's updated_at to its end
    // and not to the time of the question.
    const std::int64_t now = util::now_ms();
    // The message and the thread's bump go together: a half-stored answer would leave the thread
    // out of order in its list.
    auto tx = TRY_CTX(db::Tx::begin(conn), "persist_assistant_message txn begin");
    TRY(append_message(conn, thread_id, "assistant", answer, now));
    TRY_CTX(tx.commit(), "persist_assistant_message commit");
    return {};
  });
}

}  // namespace talvora_offline_lib::chat
