#pragma once
// The application's built-in help pages: Markdown texts with a small frontmatter block, compiled into
// the executable (src/search/help/<slug>.md). Each page lives in the library database as the
// pseudo-job "app-doc-<slug>" (one segment per section, one chunk row per segment), so the search
// index, library search and library chat find the help beside the user's own content. Job listings
// leave these jobs out.
//
//   for (const AppDoc& d : app_docs()) ...
//   TRY(sync_app_docs(index_ctx, app_docs()));    // at start-up, before the index catch-up
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/indexer.hpp"
#include "search/library_questions.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::db {
class DbState;
}

namespace talvora_offline_lib::search {

struct AppDoc {
  std::string slug;
  std::string title;
  std::string description;
  std::string category;
  std::string body;  // after the frontmatter, trimmed
  std::optional<std::string> settings_section;
  std::optional<std::string> view_target;
};

inline constexpr std::string_view kAppDocJobPrefix = "app-doc-";
inline constexpr std::string_view kAppDocSpeakerName = "Talvora Docs";
inline constexpr std::size_t kAppDocSearchHits = 3;

// One page text: "---\n", "key: value" lines, "\n---\n", the body. CRLF reads as LF. Errors:
// "{slug}: missing frontmatter opening `---`", "{slug}: missing frontmatter closing `---`",
// "{slug}: missing `{key}` in frontmatter" (title, description, category in that order).
Result<AppDoc> parse_app_doc(std::string_view slug, std::string_view text);

// The pages of (slug, text) pairs in order. A page that does not parse is left out with the warning
// "app doc frontmatter error" (field error): one bad page must not take the application down.
std::vector<AppDoc> build_app_docs(std::span<const std::pair<std::string_view, std::string_view>> sources);

// The compiled-in pages, parsed once on first use and shared read-only afterwards.
const std::vector<AppDoc>& app_docs();

std::string app_doc_job_id(std::string_view slug);
// "app-docs://app-doc-{slug}".
std::string app_doc_source_uri(std::string_view slug);
// The view target when present (even empty), else "settings:{section}", else none.
std::optional<std::string> app_doc_nav_target(const AppDoc& doc);
// SHA-256 of title then body, 64 lower-case hex digits.
std::string app_doc_content_hash(const AppDoc& doc);
// The first page of `docs` whose pseudo-job id is `job_id`, or null.
const AppDoc* find_app_doc_for_job(const std::vector<AppDoc>& docs, std::string_view job_id);

// Brings one page's rows up to date in one transaction; true when they were rewritten, false when
// the stored hash matched. Errors: "db mutex poisoned: {}", "get job {}: {}", "begin sync_one_db tx
// for {}: {}", "upsert app-doc job {}: {}", "update speaker display name {}: {}", the segment
// writer's, "app doc segment count mismatch for {} ({} vs {})", "insert document_chunk for seg {}:
// {}", "commit sync_one_db tx for {}: {}". Nothing stays written on an error.
Result<bool> sync_one_db(const db::DbState& db, const AppDoc& doc, std::int64_t now_ms);

// Every page in order: its rows, then (when rewritten and `embed`) its embeddings under the compute
// permit. Without `embed` the pages are found by their words until the index catch-up of a start
// with the embedding model embeds them. A failing page is logged and the rest go on; the summary
// error is "{failed} of {all} app doc(s) failed to sync: {slug: error; ...}".
Status sync_app_docs(const IndexContext& ctx, const std::vector<AppDoc>& docs, bool embed = true);

// Whether the embedding model is loaded or both of its files are in the models folder. The folder
// may lie on a mount that stopped answering: each look goes through util::outside, waited for with
// ctx.cancel at util::outside's limit for a look. Errors: models::models_dir's and
// util::outside::stat_all's.
Result<bool> look_for_embedding_model(const IndexContext& ctx);
// The same, false when a look failed (logged).
bool embedding_model_available(const IndexContext& ctx);

// The start-up task: after `delay`, the page sync (embedded only when the embedding model is
// available: the start-up never downloads it for the help pages), then the library-wide index
// catch-up.
void run_startup_indexing(const IndexContext& ctx, const std::vector<AppDoc>& docs, std::chrono::milliseconds delay);

// The best help passages (at most 3) for a query: the hybrid search restricted to the pages'
// pseudo-jobs; `cancel` stops it as it stops hybrid_segment_search. Errors: "db mutex: {}" and the
// search's own.
Result<std::vector<AnswerSource>> search_app_docs(const db::DbState& db, const std::vector<AppDoc>& docs,
                                                  std::span<const float> query_vector, std::string_view query,
                                                  const util::runtime::CancellationToken& cancel);

}  // namespace talvora_offline_lib::search
