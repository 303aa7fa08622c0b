/*
 * Puts search and indexing behind named commands, and runs the same indexing in the background
 * after a transcription, an import, an editor rebuild or the start of the application. A command
 * handler turns the shared application state into a context, failing when a required service is
 * null, then reads its arguments, does the work and returns JSON. Background requests for single
 * jobs go through spawn_post_transcription_embedding to the IndexQueue, while the start-up pass
 * calls embed_library directly. The automatic paths ask skip_without_model first, so a missing
 * embedding model ends them without an error; retro_index_all does not ask.
 */
#include "search/commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <thread>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/indexing_hooks.hpp"
#include "app/transcription_events.hpp"
#include "compute/gate.hpp"
#include "db/db_state.hpp"
#include "search/index_queue.hpp"
#include "search/library_questions.hpp"
#include "search/library_search.hpp"
#include "settings/settings_state.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::search {
namespace {

using app::CommandArgs;
using app::Dispatch;
using Json = nlohmann::ordered_json;

constexpr std::string_view kLogTarget = "talvora_offline_lib::search";

// Turns a null service into an error that names the state key and the command, so a handler fails
// cleanly before it dereferences anything. The returned shared_ptr is a copy, which keeps the
// service alive while the handler works on another thread.
template <typename T>
Result<std::shared_ptr<T>> state_of(const std::shared_ptr<T>& state, std::string_view key, std::string_view command) {
  if (!state) return err(fmt::format("state `{}` is not managed for command `{}`", key, command));
  return state;
}

// The three checks are made for their errors alone; their values are dropped and index_context
// builds the context afterwards from the same state.
Result<IndexContext> indexing_states(const app::AppState& state, std::string_view command) {
  TRY(state_of(state.db, "db", command));
  TRY(state_of(state.embed, "embed", command));
  TRY(state_of(state.compute_gate, "gate", command));
  return index_context(state);
}

// Only db, embed and the dispatcher are checked here. The settings and the load fields go in as
// they are, so code that reads them from the context cannot rely on this function having refused a
// null.
Result<SearchContext> search_states(const app::AppState& state, std::string_view command) {
  SearchContext ctx;
  ctx.db = TRY(state_of(state.db, "db", command));
  ctx.embed = TRY(state_of(state.embed, "embed", command));
  ctx.llm = TRY(state_of(state.llm_dispatch, "llmDispatch", command));
  ctx.load = {.app_data_dir = state.data_dir, .events = state.events, .probe = state.system_probe};
  ctx.settings = state.settings;
  return ctx;
}

struct ListLibrarySpeakersRequest {
  std::optional<std::vector<std::string>> folder_scope;
};
constexpr auto kSpeakersFields = util::json::fields<ListLibrarySpeakersRequest>(
    "struct ListLibrarySpeakersRequest", util::json::optional("folder_scope", &ListLibrarySpeakersRequest::folder_scope));
[[maybe_unused]] Status decode_json(const util::json::Value& v, ListLibrarySpeakersRequest& out) {
  return util::json::decode_fields(v, out, kSpeakersFields);
}

// Without a job_id the reply still carries the library total, and the count for the job is null.
struct EmbeddingStatusRequest {
  std::optional<std::string> job_id;
};
constexpr auto kStatusFields = util::json::fields<EmbeddingStatusRequest>(
    "struct EmbeddingStatusRequest", util::json::optional("job_id", &EmbeddingStatusRequest::job_id));
[[maybe_unused]] Status decode_json(const util::json::Value& v, EmbeddingStatusRequest& out) {
  return util::json::decode_fields(v, out, kStatusFields);
}

// Automatic indexing never fetches the model: without it the full-text index serves search, and
// the missing model is not a failure of every job (said once per run, in the log only).
bool skip_without_model(const IndexContext& ctx) {
  if (embeddings::embedding_model_present(*ctx.embed, ctx.load.app_data_dir, ctx.cancel)) return false;
  static std::once_flag said;
  std::call_once(said, [] {
    TLOG_INFO(kLogTarget,
              "search indexing skipped: the embedding model is not installed; keyword search uses the full-text index");
  });
  return true;
}

// The library pass waits for the permit job by job on this command's own thread, never on a thread
// of the blocking pool; its database and encoder steps move there themselves.
Result<Json> retro_index_all(const CommandArgs& args, app::AppState& state) {
  IndexContext ctx = TRY(indexing_states(state, "retro_index_all"));
  // The command's own token and deadline replace those of the shared context, so the pass follows
  // the caller who asked for it.
  ctx.cancel = args.cancel();
  ctx.deadline = args.deadline();
  const IndexStats stats = TRY(embed_library(ctx));
  return to_json(stats);
}

Result<Json> index_job_dirty(const CommandArgs& args, app::AppState& state) {
  IndexContext ctx = TRY(indexing_states(state, "index_job_dirty"));
  const std::string job_id = TRY(args.get<std::string>("jobId"));
  // The open transcript's sweep is automatic too: without the model it has nothing to do.
  if (skip_without_model(ctx)) return to_json(IndexStats{});
  // The open transcript's sweep waits only for the permit, not for the job queue, and on this
  // command's own thread.
  auto permit = compute::take_permit(ctx.gate.get(), args.cancel(), args.deadline());
  // The permit is a local of this function and is held until it returns, so the indexing below
  // runs entirely under it. Putting it in a narrower scope would release it before the model work
  // starts.
  if (!permit) return err("cancelled");
  ctx.cancel = args.cancel();
  const IndexStats stats = TRY(index_job_embeddings(ctx, job_id));
  return to_json(stats);
}

Result<Json> library_search(const CommandArgs& args, app::AppState& state) {
  SearchContext ctx = TRY(search_states(state, "library_search"));
  ctx.cancel = args.cancel();
  LibrarySearchRequest request = TRY(args.get<LibrarySearchRequest>("request"));
  // The handler waits for the result here, which is why the lambda may capture ctx and request by
  // reference. The request is moved out inside the lambda, so it must not be read afterwards.
  const auto hits = TRY(util::runtime::run_blocking(
      "library_search", [&] { return library_search_with_judge(ctx, std::move(request)); }));
  Json out = Json::array();
  for (const SearchHit& h : hits) out.push_back(to_json(h));
  return out;
}

Result<Json> ask_anything_command(const CommandArgs& args, app::AppState& state) {
  SearchContext ctx = TRY(search_states(state, "ask_anything"));
  ctx.cancel = args.cancel();
  const AskAnythingRequest request = TRY(args.get<AskAnythingRequest>("request"));
  // On this thread: the answer may wait for a remote server, which no thread of the blocking pool
  // may do; the database and embedding steps move there themselves.
  const AskAnythingAnswer answer = TRY(ask_anything(ctx, request));
  return to_json(answer);
}

Result<Json> list_library_speakers(const CommandArgs& args, app::AppState& state) {
  auto db = TRY(state_of(state.db, "db", "list_library_speakers"));
  const ListLibrarySpeakersRequest request = TRY(args.get<ListLibrarySpeakersRequest>("request"));
  // A missing scope and an empty list mean the same from here on: the whole library.
  const std::vector<std::string> folders = request.folder_scope.value_or(std::vector<std::string>{});
  const auto rows =
      TRY(util::runtime::run_blocking("list_library_speakers", [&] { return list_speakers_blocking(db, folders); }));
  Json out = Json::array();
  for (const auto& [name, count] : rows) out.push_back({{"display_name", name}, {"occurrences", count}});
  return out;
}

Result<Json> embedding_status(const CommandArgs& args, app::AppState& state) {
  auto db = TRY(state_of(state.db, "db", "embedding_status"));
  auto settings = TRY(state_of(state.settings, "settings", "embedding_status"));
  const EmbeddingStatusRequest request = TRY(args.get<EmbeddingStatusRequest>("request"));
  const bool auto_embed = settings->read().auto_embed;
  using Counts = std::pair<std::int64_t, std::optional<std::int64_t>>;
  // Both counts are taken within one db->with call, so they come from a single hold of the
  // connection.
  const Counts counts = TRY(util::runtime::run_blocking("embedding_status", [&]() -> Result<Counts> {
    return db->with([&](db::Conn& conn) -> Result<Counts> {
      Counts c;
      c.first = TRY(count_dirty_segments(conn, std::nullopt));
      if (request.job_id) c.second = TRY(count_dirty_segments(conn, request.job_id));
      return c;
    });
  }));
  // A null for the job means that no job was asked about, while 0 means that the job has nothing
  // left to index.
  return Json{{"dirty_segments_total", counts.first},
              {"dirty_segments_for_job", counts.second ? Json(*counts.second) : Json(nullptr)},
              {"auto_embed", auto_embed},
              {"model_version", embeddings::kModelVersion}};
}

// Keeps its own copy of the context and hands a further copy to each request. The queue in it is a
// weak reference, so holding these hooks does not keep the queue alive.
class IndexingHooksImpl final : public app::IndexingHooks {
 public:
  explicit IndexingHooksImpl(IndexContext ctx) : ctx_(std::move(ctx)) {}
  void reindex_job(const std::string& job_id) override { spawn_post_transcription_embedding(ctx_, job_id); }

 private:
  IndexContext ctx_;
};


}  // namespace

void spawn_post_transcription_embedding(IndexContext ctx, std::string job_id) {
  if (skip_without_model(ctx)) return;
  // The context refers to the queue weakly, so the queue may already be gone, for example while
  // the application closes. The job is then dropped with a warning; the lock also keeps the queue
  // alive during push_job.
  auto queue = ctx.pending.lock();
  if (!queue) {
    TLOG_WARN(kLogTarget, "search indexing skipped: no indexing queue", {"job_id", job_id});
    return;
  }
  queue->push_job(ctx, std::move(job_id));
}

std::vector<std::string> jobs_to_index_after_import(const std::vector<BundleImportResult>& results, bool auto_embed) {
  std::vector<std::string> jobs;
  if (!auto_embed) return jobs;
  for (const BundleImportResult& r : results) {
    // Any status other than these two counts as long as the result carries a job id. For example,
    // imported/j1, skipped/j2, imported/j1 and error/j3 give just j1: the second j1 is found in
    // the list and the other two are passed over.
    if (r.status == "error" || r.status == "skipped" || !r.job_id || r.job_id->empty()) continue;
    if (std::ranges::find(jobs, *r.job_id) == jobs.end()) jobs.push_back(*r.job_id);
  }
  return jobs;
}

void spawn_bundle_import_embedding(const IndexContext& ctx, const std::vector<BundleImportResult>& results,
                                   bool auto_embed) {
  // The returned list lives until the loop ends, so its strings can be moved out one by one. With
  // auto_embed off the list is empty and nothing is queued.
  for (std::string& job_id : jobs_to_index_after_import(results, auto_embed)) {
    spawn_post_transcription_embedding(ctx, std::move(job_id));
  }
}

std::shared_ptr<app::IndexingHooks> make_indexing_hooks(IndexContext ctx) {
  return std::make_shared<IndexingHooksImpl>(std::move(ctx));
}

void run_startup_catch_up(const IndexContext& ctx, std::chrono::milliseconds delay) {
  // A true result means that cancellation came during the delay, and the pass is given up. The
  // model is looked for only after the wait, so one that was installed in the meantime is found.
  if (ctx.cancel.wait_for(delay)) return;
  if (skip_without_model(ctx)) return;
  auto stats = embed_library(ctx);
  if (!stats) {
    TLOG_WARN(kLogTarget, "start-up index catch-up failed", {"error", stats.error()});
    return;
  }
  TLOG_INFO(kLogTarget, "start-up index catch-up done", {"jobs", stats->jobs_visited},
            {"segments", stats->segments_indexed}, {"elapsed_ms", stats->elapsed_ms});
}

Result<std::vector<std::pair<std::string, std::int64_t>>> list_speakers_blocking(
    const std::shared_ptr<db::DbState>& db, const std::vector<std::string>& folder_scope) {
  using Rows = std::vector<std::pair<std::string, std::int64_t>>;
  // The scope expansion and the speaker query share one hold of the connection, so the folder tree
  // is read together with the rows it selects.
  return db->with([&](db::Conn& conn) -> Result<Rows> {
    std::vector<std::string> folders;
    if (!folder_scope.empty()) {
      folders = TRY(expand_folder_scope(conn, folder_scope));
      // Folder ids that match nothing must end here. An empty folder list selects the unscoped
      // statement below, so going on would return the speakers of the whole library for a scope
      // that holds none.
      if (folders.empty()) return Rows{};
    }
    // The count is of rows in speakers, not of spoken segments: a name that stands on three
    // speaker rows has 3, however much is said under it.
    const std::string_view sql =
        folders.empty()
            ? "SELECT sp.display_name, COUNT(*) AS occ FROM speakers sp GROUP BY sp.display_name "
              "ORDER BY sp.display_name COLLATE NOCASE"
            : "SELECT sp.display_name, COUNT(*) AS occ FROM speakers sp JOIN jobs j ON j.id = sp.job_id "
              "WHERE j.folder_id IN (SELECT value FROM json_each(?1)) GROUP BY sp.display_name "
              "ORDER BY sp.display_name COLLATE NOCASE";
    auto st = TRY_CTX(conn.prepare(sql), "prepare list speakers");
    if (!folders.empty()) {
      TRY_CTX(st.bind(1, Json(folders).dump()), "query list speakers");
    }
    Rows rows;
    // Reading inside a lambda lets one context prefix cover both a failing step and a column that
    // does not convert.
    auto read = [&]() -> Status {
      while (TRY(st.step())) rows.emplace_back(TRY(st.get<std::string>(0)), TRY(st.get<std::int64_t>(1)));
      return {};
    };
    TRY_CTX(read(), "decode speaker row");
    return rows;
  });
}

// Handlers that wait for the permit or the model get a task of their own with a deadline; the two
// that only query the database use Dispatch::task. The listed names are the argument keys the
// handlers read, so a handler that takes a new argument needs its key here too.
void register_commands(app::CommandTable& table) {
  table.add("retro_index_all", app::OwnTask{app::deadlines::library_work}, {}, retro_index_all);
  table.add("index_job_dirty", app::OwnTask{app::deadlines::model_work}, {"jobId"}, index_job_dirty);
  table.add("library_search", app::OwnTask{app::deadlines::model_work}, {"request"}, library_search);
  // Waits for a whole answer of the model: never on the task pool.
  table.add("ask_anything", app::OwnTask{app::deadlines::model_work}, {"request"}, ask_anything_command);
  table.add("list_library_speakers", Dispatch::task, {"request"}, list_library_speakers);
  table.add("embedding_status", Dispatch::task, {"request"}, embedding_status);
}

}  // namespace talvora_offline_lib::search
