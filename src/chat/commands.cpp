#include "chat/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "chat/threads.hpp"
#include "db/conn.hpp"
#include "db/db_state.hpp"

namespace talvora_offline_lib::chat {
namespace {

using app::CommandArgs;
using app::Dispatch;
using Json = nlohmann::ordered_json;

constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

Result<std::shared_ptr<db::DbState>> db_of(const app::AppState& state, std::string_view command) {
  if (!state.db) return err(fmt::format("state `db` is not managed for command `{}`", command));
  return state.db;
}

// The commands lock on their own task and run their one statement there.
template <typename F>
auto with_conn(const db::DbState& db, F&& f) -> std::invoke_result_t<F, db::Conn&> {
  auto guard = db.lock();
  if (!guard) return err(std::string(kPoisonedLock));
  return std::forward<F>(f)(guard->conn());
}

constexpr std::string_view kThreadSelect =
    "SELECT id, job_id, context_mode, title, created_at, updated_at, "
    "(SELECT COUNT(*) FROM chat_thread_messages m WHERE m.thread_id = t.id) FROM chat_threads t ";

Result<Json> list_threads(db::Conn& conn, std::string_view sql, const std::optional<std::string>& job_id,
                          std::string_view what) {
  auto st = TRY_CTX(conn.prepare(sql), "prepare {}", what);
  if (job_id) TRY_CTX(st.bind_all(*job_id), "query {}", what);
  Json out = Json::array();
  while (TRY_CTX(st.step(), "query {}", what)) {
    auto row = [&]() -> Result<ChatThread> {
      ChatThread t;
      t.id = TRY(st.get<std::string>(0));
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
  return out;
}

Result<Json> list_chat_threads(const CommandArgs& args, app::AppState& state) {
  auto db = TRY(db_of(state, "list_chat_threads"));
  const std::string job_id = TRY(args.get<std::string>("jobId"));
  static const std::string sql = std::string(kThreadSelect) + "WHERE job_id = ?1 ORDER BY updated_at DESC";
  return with_conn(*db, [&](db::Conn& c) { return list_threads(c, sql, job_id, "list_threads"); });
}

Result<Json> list_library_chat_threads(const CommandArgs&, app::AppState& state) {
  auto db = TRY(db_of(state, "list_library_chat_threads"));
  static const std::string sql = std::string(kThreadSelect) + "WHERE job_id IS NULL ORDER BY updated_at DESC";
  return with_conn(*db, [&](db::Conn& c) { return list_threads(c, sql, std::nullopt, "list_library_threads"); });
}

Result<Json> get_chat_thread(const CommandArgs& args, app::AppState& state) {
  auto db = TRY(db_of(state, "get_chat_thread"));
  const std::string id = TRY(args.get<std::string>("threadId"));
  const auto thread = TRY(with_conn(*db, [&](db::Conn& c) { return get_thread(c, id); }));
  return thread ? to_json(*thread) : Json();
}

Result<Json> get_chat_thread_messages(const CommandArgs& args, app::AppState& state) {
  auto db = TRY(db_of(state, "get_chat_thread_messages"));
  const std::string id = TRY(args.get<std::string>("threadId"));
  const auto messages = TRY(with_conn(*db, [&](db::Conn& c) { return get_thread_messages(c, id); }));
  Json out = Json::array();
  for (const auto& m : messages) out.push_back(to_json(m));
  return out;
}

Result<Json> delete_chat_thread(const CommandArgs& args, app::AppState& state) {
  auto db = TRY(db_of(state, "delete_chat_thread"));
  const std::string job_id = TRY(args.get<std::string>("jobId"));
  const std::string id = TRY(args.get<std::string>("threadId"));
  const auto n = TRY(with_conn(*db, [&](db::Conn& c) -> Result<std::int64_t> {
    return TRY_CTX(c.execute("DELETE FROM chat_threads WHERE id = ?1 AND job_id = ?2", id, job_id), "delete_thread {}", id);
  }));
  if (n == 0) return err(fmt::format("delete_thread: no row for id={} job_id={}", id, job_id));
  return Json();
}

Result<Json> delete_library_chat_thread(const CommandArgs& args, app::AppState& state) {
  auto db = TRY(db_of(state, "delete_library_chat_thread"));
  const std::string id = TRY(args.get<std::string>("threadId"));
  const auto n = TRY(with_conn(*db, [&](db::Conn& c) -> Result<std::int64_t> {
    return TRY_CTX(c.execute("DELETE FROM chat_threads WHERE id = ?1 AND job_id IS NULL", id),
                   "delete_library_thread {}", id);
  }));
  if (n == 0) return err(fmt::format("delete_library_thread: no library thread for id={}", id));
  return Json();
}

}  // namespace

void register_commands(app::CommandTable& table) {
  table.add("list_chat_threads", Dispatch::task, {"jobId"}, list_chat_threads);
  table.add("list_library_chat_threads", Dispatch::task, {}, list_library_chat_threads);
  table.add("get_chat_thread", Dispatch::task, {"threadId"}, get_chat_thread);
  table.add("get_chat_thread_messages", Dispatch::task, {"threadId"}, get_chat_thread_messages);
  table.add("delete_chat_thread", Dispatch::task, {"jobId", "threadId"}, delete_chat_thread);
  table.add("delete_library_chat_thread", Dispatch::task, {"threadId"}, delete_library_chat_thread);
}

}  // namespace talvora_offline_lib::chat
