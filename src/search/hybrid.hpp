#pragma once
// Hybrid segment search: nearest neighbours of the query vector in vec_segments and an FTS5 match in
// fts_segments, fused by reciprocal rank (1 / (rank + 60) per arm), cut at 1/90, hydrated with the
// job, folder, speaker and page, and thinned by a relative similarity cut (0.92 × the best).
//
// A scope (folders with their sub-folders, speaker names, job ids) is applied inside both arms: the
// nearest neighbours are ranked among the scope's own segments, so a narrow scope is never crowded
// out by better-scoring segments elsewhere. Id lists reach SQL as one JSON parameter each.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::db {
class Conn;
class DbState;
}  // namespace talvora_offline_lib::db

namespace talvora_offline_lib::search {

struct LibrarySearchRequest {
  std::optional<std::uint64_t> k;
  std::string query;
  std::optional<std::vector<std::string>> folder_scope;
  std::optional<std::vector<std::string>> speaker_filter;
  std::optional<std::vector<std::string>> job_filter;
};
// Keys `query` (required), `k`, `folder_scope`, `speaker_filter`, `job_filter`; null reads as absent.
Status decode_json(const util::json::Value& v, LibrarySearchRequest& out);

struct SearchHit {
  std::int64_t segment_id = 0;
  std::string job_id;
  std::string job_name;
  std::optional<std::string> folder_id;
  std::optional<std::string> folder_name;
  std::string speaker_key;
  std::optional<std::string> speaker_display_name;
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  std::string text;
  std::string source_kind;
  std::optional<std::int32_t> page;
  std::optional<std::uint64_t> semantic_rank;
  std::optional<double> semantic_similarity;
  std::optional<std::uint64_t> fts_rank;
  double score = 0.0;
};
nlohmann::ordered_json to_json(const SearchHit& hit);

inline constexpr std::size_t kDefaultHits = 20;
inline constexpr std::size_t kArmLimit = 100;
inline constexpr std::size_t kMinSearchText = 15;
inline constexpr double kRrfConstant = 60.0;
inline constexpr double kMinFusedScore = 1.0 / 90.0;
inline constexpr double kRelativeSimilarityCut = 0.92;

// The given folders and every folder below them (ids of missing folders yield nothing). Errors:
// "prepare folder CTE: {}", "run folder CTE: {}", "decode folder CTE: {}".
Result<std::vector<std::string>> expand_folder_scope(db::Conn& conn, const std::vector<std::string>& folder_ids);

// What one query may ask of the full-text index: this many distinct terms, each of at most this
// many bytes. A pasted page would otherwise become thousands of terms, each a document list to
// merge while the library's connection is held.
inline constexpr std::size_t kMaxMatchTerms = 12;
inline constexpr std::size_t kMaxTermBytes = 64;

// The full-text terms of a query: pieces split at white space, cut to kMaxTermBytes (at a code
// point), trimmed of non-alphanumerics at both ends, at least 2 characters, each once whatever its
// case, and at most kMaxMatchTerms of them (the longest, in the query's order); each as a quoted
// prefix phrase ("budget"*).
std::vector<std::string> fts_match_terms(std::string_view query);
// The full-text match of a query: its terms joined by AND, so that a few words find the segments
// that hold them all; when the query had more than kMaxMatchTerms terms (a pasted page), its kept
// terms joined by OR, so that the segments holding the most of them rank first (bm25). Empty when
// the query has no term.
std::string fts_match_expression(std::string_view query);

// A query's full-text match, worked out before the library's connection is taken: splitting a pasted
// page into its terms is then no part of the search's hold of the connection.
struct FullTextQuery {
  std::string match;  // fts_match_expression
};
FullTextQuery full_text_query(std::string_view query);

// The longest one search keeps another command waiting for the library's connection, in
// milliseconds: past it, while another command waits, the search's statement is interrupted and
// the search answers search_too_long_text (tests lower it). A second: what a person waits for the
// job list the window polls, or for an edit being saved, behind a search; a search of thousands of
// segments, pasted page or not, holds the connection for a small part of it.
inline std::atomic<std::int64_t> search_hold_limit_ms{1000};
// "the search needed the library for more than {n} s and was stopped so that the rest of Morvane
// stays free; try fewer or more specific words"
std::string search_too_long_text(std::chrono::milliseconds limit);
// The answer of a search whose token was cancelled (its caller gave up, or the application quits).
inline constexpr std::string_view kSearchStoppedText = "the search was stopped";

// A LIKE pattern matching texts that begin with `prefix`, for "LIKE ? ESCAPE '\'": the wildcards
// and the escape character in `prefix` match only themselves.
std::string like_prefix_pattern(std::string_view prefix);

// The search itself; the caller holds the connection (and worked out `text` before taking it). An
// empty query vector searches the full-text arm alone (no embedding model): its hits keep their
// full-text order, up to k, without the fused score cut that a single arm could never pass below
// rank 30. Its statements end when `cancel`
// fires (kSearchStoppedText) or once they have held the connection for search_hold_limit_ms while
// another command waits for it (search_too_long_text). Errors besides: those of expand_folder_scope, "prepare|run|decode
// speaker filter: {}", "query embedding dim {} != {}", "prepare|run|decode semantic: {}",
// "prepare|run|decode fts: {}", "prepare|run|decode hydrate: {}".
Result<std::vector<SearchHit>> hybrid_segment_search(
    db::Conn& conn, std::span<const float> query_vector, const FullTextQuery& text, const LibrarySearchRequest& request,
    const util::runtime::CancellationToken& cancel = util::runtime::CancellationToken::never());

// The retrieval task: works out the request's full-text query, locks the connection ("db mutex: {}")
// and runs the search.
Result<std::vector<SearchHit>> search_segments_blocking(
    const std::shared_ptr<db::DbState>& db, std::vector<float> query_vector, LibrarySearchRequest request,
    const util::runtime::CancellationToken& cancel = util::runtime::CancellationToken::never());

}  // namespace talvora_offline_lib::search
