#pragma once
// Chat threads and their messages in the library database: the records the front end reads, the
// store operations a chat turn runs (open a turn, store an answer, read the history, set a title)
// and the first title of a new thread.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace talvora_offline_lib::db {
class Conn;
class DbState;
}  // namespace talvora_offline_lib::db

namespace talvora_offline_lib::chat {

struct ChatThread {
  std::string id;
  std::optional<std::string> job_id;  // none for a library thread
  std::string context_mode;           // "job", "library" or "none"
  std::string title;
  std::int64_t message_count = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

struct ChatThreadMessage {
  std::string role;  // "user" or "assistant"
  std::string content;
  std::int64_t created_at = 0;
};

nlohmann::ordered_json to_json(const ChatThread& t);
nlohmann::ordered_json to_json(const ChatThreadMessage& m);

struct TurnStart {
  std::vector<ChatThreadMessage> history;  // before this turn's question
  bool created = false;
};

struct LibraryTurnStart {
  std::vector<ChatThreadMessage> history;
  std::string context_mode;  // as stored on the thread
  std::string scope_json;    // as stored on the thread
  bool created = false;
};

// The first 60 code points of the White_Space-trimmed question, followed by "…" when cut.
std::string fallback_thread_title(std::string_view question);

// Opens a turn of a per-job thread in one transaction: creates the thread when new, reads the
// history and stores the question. A thread that exists but is not this job's (another job's or a
// library thread) is refused and nothing is stored.
// Errors: "db mutex: {}", "start_turn txn begin: {}", "upsert_thread {id}: {}",
// "start_turn: thread {id} does not belong to job {job}", those of get_thread_messages and
// append_message, "start_turn commit: {}".
Result<TurnStart> start_turn(const db::DbState& db, const std::string& thread_id, const std::string& job_id,
                             const std::string& question);

// Opens a turn of a library thread ("library" or "none"); an existing thread keeps its mode and scope.
// Errors: "db mutex: {}", "start_library_turn: context_mode 'job' is reserved for per-job threads",
// "start_library_turn txn begin: {}", "start_library_turn insert {id}: {}",
// "start_library_turn read scope {id}: {}", "start_library_turn: thread {id} belongs to job {job} —
// not a library thread", those of get_thread_messages and append_message, "start_library_turn commit: {}".
Result<LibraryTurnStart> start_library_turn(const db::DbState& db, const std::string& thread_id,
                                            const std::string& question, const std::string& context_mode,
                                            const std::string& scope_json);

// Checks, without writing, that a library turn may use this thread id: fails with the
// "belongs to job" text of start_library_turn when the id is another job's thread, and with
// "thread {id} is a per-job chat thread — use chat_with_transcript_streaming" when the stored mode is
// "job". A library turn calls it before it stores its question.
Status check_library_thread(const db::DbState& db, const std::string& thread_id);

// The mode a library turn on this thread id runs in, without writing: the stored mode of an existing
// thread, else `requested_mode`. Refusals as check_library_thread's.
Result<std::string> library_turn_mode(const db::DbState& db, const std::string& thread_id,
                                      const std::string& requested_mode);

// Stores a finished answer (role "assistant") and bumps the thread, both in one transaction.
// Errors: "db mutex: {}", "persist_assistant_message txn begin: {}", those of append_message,
// "persist_assistant_message commit: {}".
Status persist_assistant_message(const db::DbState& db, const std::string& thread_id, const std::string& answer);

// Inserts one message and sets the thread's updated_at to its time. The caller holds the lock.
// Errors: "append_message {id}: {}", "bump thread updated_at {id}: {}".
Status append_message(db::Conn& conn, const std::string& thread_id, std::string_view role, std::string_view content,
                      std::int64_t created_at);

// All messages of a thread, oldest first. Errors: "prepare get_thread_messages: {}",
// "query get_thread_messages: {}", "decode get_thread_messages: {}".
Result<std::vector<ChatThreadMessage>> get_thread_messages(db::Conn& conn, const std::string& thread_id);

// Sets the title; updated_at stays. Errors: "update_title {id}: {}".
Status update_title(db::Conn& conn, const std::string& thread_id, const std::string& title);

// The thread with that id, of either kind, or none. Errors: "get_thread {id}: {}".
Result<std::optional<ChatThread>> get_thread(db::Conn& conn, const std::string& thread_id);

}  // namespace talvora_offline_lib::chat
