#pragma once
// The search commands: retro_index_all, index_job_dirty, library_search, ask_anything,
// list_library_speakers and embedding_status; and the background indexing of a job after its
// transcript was stored or imported.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "search/indexer.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::app {
class CommandTable;
class IndexingHooks;
struct AppState;
}  // namespace talvora_offline_lib::app

namespace talvora_offline_lib::search {

void register_commands(app::CommandTable& table);

// Queues the job's indexing on the context's IndexQueue and returns at once: the queue's one thread
// waits until no transcription job waits and the compute permit is free, indexes the job, and on
// failure logs a warning and sends the "search-index" error event. Nothing is retried.
void spawn_post_transcription_embedding(IndexContext ctx, std::string job_id);

// One result of a project bundle import, as far as indexing needs it.
struct BundleImportResult {
  std::string status;  // "imported", "skipped", "error", ...
  std::optional<std::string> job_id;
};

// The jobs to index after a bundle import: none while `auto_embed` is off; otherwise the job of each
// result that carries one and whose status is neither "error" nor "skipped", in order, each once.
std::vector<std::string> jobs_to_index_after_import(const std::vector<BundleImportResult>& results, bool auto_embed);

// Called by the bundle import once it has finished: the indexing of each job of
// jobs_to_index_after_import is queued (as after a transcription), all behind one waiter.
void spawn_bundle_import_embedding(const IndexContext& ctx, const std::vector<BundleImportResult>& results,
                                   bool auto_embed);

// The editor's rebuild hook: a job whose segments were replaced is indexed again in the background.
std::shared_ptr<app::IndexingHooks> make_indexing_hooks(IndexContext ctx);

// The start-up catch-up: after `delay`, one library pass (logged, never fatal).
void run_startup_catch_up(const IndexContext& ctx, std::chrono::milliseconds delay);

// The distinct speaker display names of the library or the folder scope with their row counts.
// Errors: "db mutex: {}", those of expand_folder_scope, "prepare list speakers: {}", "query list
// speakers: {}", "decode speaker row: {}".
Result<std::vector<std::pair<std::string, std::int64_t>>> list_speakers_blocking(
    const std::shared_ptr<db::DbState>& db, const std::vector<std::string>& folder_scope);

}  // namespace talvora_offline_lib::search
