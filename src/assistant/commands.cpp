/*
 * Registers the front-end commands that read the assistant's access settings and activity and that
 * settle its proposed edits. Each handler takes its arguments from CommandArgs and everything else
 * from AppState, whose parts may still be absent. The edit commands go through with_db, which runs
 * their queries as one task on the blocking pool. After a decision that took effect, the handler
 * may ask the indexing hooks to index the job again.
 */
#include "assistant/commands.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/indexing_hooks.hpp"
#include "assistant/activity_log.hpp"
#include "assistant/call_tool.hpp"
#include "assistant/edit_store.hpp"
#include "db/db_state.hpp"
#include "settings/settings_state.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::assistant {
namespace {

// The command's database work as one blocking task under the connection's lock.
template <typename F>
auto with_db(const app::AppState& s, std::string_view command, F&& fn) -> decltype(fn(std::declval<db::Conn&>())) {
  // Until the database is open the command answers with an error and does not wait for it.
  if (!s.db) return err(std::string(kStillStarting));
  // The task captures this copy of the handle by value, so it does not read s.db again from the
  // other thread.
  auto db = s.db;
  return util::runtime::run_blocking(command, [&, db] { return db->with([&](db::Conn& c) { return fn(c); }); });
}

// Gives an empty string, not an error, when no edit has this id. The caller goes on to
// resolve_assistant_edit, which settles what an unknown id means.
Result<std::string> job_of_edit(db::Conn& c, std::int64_t id) {
  auto st = TRY(c.prepare("SELECT job_id FROM assistant_edits WHERE id = ?1"));
  TRY(st.bind(1, id));
  if (!TRY(st.step())) return std::string();
  return st.get<std::string>(0);
}

}  // namespace

void register_commands(app::CommandTable& table) {
  // A snapshot of the record; without a settings state yet, the defaults (access off).
  table.add("get_assistant_access", app::Dispatch::task, {}, [](const app::CommandArgs&, app::AppState& s) -> Result<app::Json> {
    const settings::AssistantAccess access = s.settings ? s.settings->read().assistant_access : settings::AssistantAccess{};
    return serialize_assistant_access(access);
  });

  // The activity log, newest first: 100 entries unless asked, never more than 500.
  table.add("list_assistant_activity", app::Dispatch::task, {"limit"}, [](const app::CommandArgs& a, app::AppState& s) -> Result<app::Json> {
    const auto limit = TRY(a.get_optional<std::uint64_t>("limit"));
    // The cap is applied in 64 bits before the cast, so a huge limit cannot be cut down to a wrong
    // number. Absent gives 100, 1000 gives 500 and 0 stays 0.
    const std::size_t effective = limit ? static_cast<std::size_t>(std::min<std::uint64_t>(*limit, 500)) : 100;
    app::Json out = app::Json::array();
    // Without an activity log the list is empty; the command does not fail.
    if (!s.assistant_activity) return out;
    for (const auto& entry : TRY(list_activity(*s.assistant_activity, effective)))
      out.push_back(TRY(util::json::parse_to_json(serialize_activity_entry(entry))));
    return out;
  });

  table.add("list_assistant_edits", app::Dispatch::task, {"jobId"}, [](const app::CommandArgs& a, app::AppState& s) -> Result<app::Json> {
    const auto job_id = TRY(a.get<std::string>("jobId"));
    const auto edits = TRY(with_db(s, "list_assistant_edits", [&](db::Conn& c) { return load_job_assistant_edits(c, job_id); }));
    app::Json out = app::Json::array();
    for (const auto& e : edits) out.push_back(assistant_edit_json(e));
    return out;
  });

  table.add("resolve_assistant_edit", app::Dispatch::task, {"id", "action"},
            [](const app::CommandArgs& a, app::AppState& s) -> Result<app::Json> {
    const auto id = TRY(a.get<std::int64_t>("id"));
    const auto action = TRY(a.get<std::string>("action"));
    // Carries both values out of the database task, since the reindexing below needs the job and
    // runs after the connection's lock is released.
    struct Done {
      std::string result;
      std::string job_id;
    };
    // The job is looked up in the same task as the decision and before it, so no other user of the
    // connection comes between the two.
    const Done done = TRY(with_db(s, "resolve_assistant_edit", [&](db::Conn& c) -> Result<Done> {
      const std::string job_id = TRY(job_of_edit(c, id));
      return Done{TRY(resolve_assistant_edit(c, id, action)), job_id};
    }));
    // A result other than "done", or an action other than these two, leaves the index alone.
    if (done.result == "done" && (action == "accept" || action == "undo") && s.indexing) s.indexing->reindex_job(done.job_id);
    return app::Json(done.result);
  });

  table.add("resolve_all_assistant_edits", app::Dispatch::task, {"jobId", "action"},
            [](const app::CommandArgs& a, app::AppState& s) -> Result<app::Json> {
    const auto job_id = TRY(a.get<std::string>("jobId"));
    const auto action = TRY(a.get<std::string>("action"));
    const auto counts = TRY(with_db(s, "resolve_all_assistant_edits",
                                    [&](db::Conn& c) { return resolve_all_assistant_edits(c, job_id, action); }));
    // One reindex covers the whole job, however many edits were accepted, and none is asked for
    // when nothing was done.
    if (action == "accept" && counts.done > 0 && s.indexing) s.indexing->reindex_job(job_id);
    app::Json out = app::Json::object();
    out["done"] = counts.done;
    out["stale"] = counts.stale;
    return out;
  });
}

}  // namespace talvora_offline_lib::assistant
