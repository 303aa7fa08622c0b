/*
 * Ranks library segments for a query by merging two lists, the nearest embeddings and the
 * full-text matches. hybrid_segment_search puts a time limit and a cancel token around
 * search_held, which turns the folder, speaker and job filters into one SQL scope, runs both arms
 * under it, adds up reciprocal ranks and only then loads the columns of the best segments. The
 * vector companions serve the semantic arm where they can and the vec0 scan does otherwise; an
 * empty query vector leaves the full-text arm alone. The SQL runs on the caller's one connection,
 * held until the hits are built.
 */
#include "search/hybrid.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "db/db_state.hpp"
#include "db/work_limit.hpp"
#include "search/vector_index.hpp"
#include "util/json_fields.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::search {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::size_t kQueryDim = 1024;
// Counted in code points after trimming. Shorter names are passed over, because the prefix pattern
// of one or two letters would match a large share of the speakers.
constexpr std::size_t kMinSpeakerName = 3;
// Also in code points. A query made only of single letters therefore has no terms, and its
// full-text arm finds nothing.
constexpr std::size_t kMinTermChars = 2;
constexpr double kSimilarityFloor = 0.001;

// Only the query is required. For the folder, speaker and job lists, a missing value and an empty
// list both leave that side unrestricted.
constexpr auto kRequestFields = util::json::fields<LibrarySearchRequest>(
    "struct LibrarySearchRequest", util::json::optional("k", &LibrarySearchRequest::k),
    util::json::required("query", &LibrarySearchRequest::query),
    util::json::optional("folder_scope", &LibrarySearchRequest::folder_scope),
    util::json::optional("speaker_filter", &LibrarySearchRequest::speaker_filter),
    util::json::optional("job_filter", &LibrarySearchRequest::job_filter));

// Segments that are only an annotation, or too short to mean anything, are left out of both arms.
constexpr std::string_view kTextFilter =
    " AND NOT (s.text LIKE '(%)' OR s.text LIKE '[%]') AND length(trim(s.text)) >= ?";

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = util::text::first_code_point(s.substr(i));
    // Moving on by at least one byte keeps the loop from standing still should the decoder report
    // a length of 0.
    i += std::max<std::size_t>(d.len, 1);
    ++n;
  }
  return n;
}

std::string json_list(const std::vector<std::string>& values) { return Json(values).dump(); }

// The scope as SQL over `s` (segments) and `j` (jobs), each list one JSON parameter.
struct Scope {
  // Each part starts with " AND ", so the clause can only follow a condition that is already
  // there; statements without one of their own write WHERE 1 first.
  std::string clause;
  // One JSON text for each placeholder, in the order in which the placeholders stand in the
  // clause. A statement that inserts the clause twice must bind the whole list twice.
  std::vector<std::string> params;
  bool empty() const { return clause.empty(); }
};

// The parts are added in the fixed order folders, speaker pairs, jobs, and an empty list adds
// nothing. Passing a list as one JSON parameter keeps the number of placeholders independent of
// its length. An empty list means no restriction here, so callers must deal beforehand with a
// filter that was given but matched nothing.
Scope build_scope(const std::vector<std::string>& folders, const std::vector<std::pair<std::string, std::string>>& pairs,
                  const std::vector<std::string>& jobs) {
  Scope scope;
  if (!folders.empty()) {
    scope.clause += " AND j.folder_id IN (SELECT value FROM json_each(?))";
    scope.params.push_back(json_list(folders));
  }
  if (!pairs.empty()) {
    // Job and speaker key are compared as a pair, since a key has meaning only within its job: the
    // pair (A, S1) does not let in S1 of job B.
    scope.clause +=
        " AND (s.job_id, s.speaker_key) IN (SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]') "
        "FROM json_each(?))";
    Json arr = Json::array();
    for (const auto& [job, key] : pairs) arr.push_back(Json::array({job, key}));
    scope.params.push_back(arr.dump());
  }
  if (!jobs.empty()) {
    scope.clause += " AND s.job_id IN (SELECT value FROM json_each(?))";
    scope.params.push_back(json_list(jobs));
  }
  return scope;
}

// Runs `fn(stmt)` after preparing `sql` and binding; wraps errors as "prepare|run|decode {what}: {}".
template <typename Bind, typename Row>
Status query(db::Conn& conn, std::string_view sql, std::string_view what, Bind&& bind, Row&& row) {
  auto st = TRY_CTX(conn.prepare(sql), "prepare {}", what);
  TRY_CTX(bind(st), "run {}", what);
  // TRY leaves only this lambda, so a failing step and a failing row callback both come out with
  // the "decode" prefix. The first failure ends the reading.
  auto read = [&]() -> Status {
    while (TRY(st.step())) TRY(row(st));
    return {};
  };
  TRY_CTX(read(), "decode {}", what);
  return {};
}

// Finds the (job, speaker key) pairs whose display name begins with one of the names, within the
// folders when there are any. An empty result means that nobody matched or that the names were too
// short, and the caller must not take it for a missing filter.
Result<std::vector<std::pair<std::string, std::string>>> resolve_speakers(db::Conn& conn,
                                                                         const std::vector<std::string>& names,
                                                                         const std::vector<std::string>& folders) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string sql =
      "SELECT sp.job_id, sp.speaker_key FROM speakers sp JOIN jobs j ON j.id = sp.job_id "
      "WHERE LOWER(sp.display_name) LIKE ? ESCAPE '\\'";
  if (!folders.empty()) sql += " AND j.folder_id IN (SELECT value FROM json_each(?))";
  for (const std::string& name : names) {
    const std::string_view trimmed = util::text::trim(name);
    if (code_points(trimmed) < kMinSpeakerName) continue;
    const std::string pattern = like_prefix_pattern(util::to_lower(trimmed));
    TRY(query(
        conn, sql, "speaker filter",
        [&](db::Stmt& st) -> Status {
          TRY(st.bind(1, pattern));
          if (!folders.empty()) TRY(st.bind(2, json_list(folders)));
          return {};
        },
        [&](db::Stmt& st) -> Status {
          pairs.emplace_back(TRY(st.get<std::string>(0)), TRY(st.get<std::string>(1)));
          return {};
        }));
  }
  // Two names can reach the same speaker, as "ann" and "anna" both do for Anna. Sorting puts equal
  // pairs side by side, which std::unique needs to drop them.
  std::ranges::sort(pairs);
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

// Copies the floats byte for byte in the machine's own order, 4 bytes each where float has 32
// bits, so 1024 values give 4096 bytes. The check for an empty vector avoids handing memcpy a null
// pointer.
db::Blob vector_blob(std::span<const float> v) {
  db::Blob blob(v.size() * sizeof(float));
  if (!v.empty()) std::memcpy(blob.data(), v.data(), blob.size());
  return blob;
}

// What the two arms say about one segment. Ranks count from 1, and a missing rank means that the
// arm did not return the segment; the score is the sum of the shares of both.
struct Fused {
  std::optional<std::uint64_t> semantic_rank;
  std::optional<std::uint64_t> fts_rank;
  double score = 0.0;
};

using SemanticList = std::vector<std::pair<std::int64_t, double>>;

// The semantic arm through the vector companions: small scopes exactly, the rest by the coarse
// pass and exact re-ranking. The same rows as the vec0 statement below: with a scope, the 100
// nearest among the scope's own segments that pass the text filter; without one, the 100 nearest
// of the library, then joined and filtered. std::nullopt when the companions cannot serve.
// `beside` as for approximate_neighbours: work of the caller's run while the pass's threads scan.
Result<std::optional<SemanticList>> semantic_from_companions(db::Conn& conn, const db::Blob& blob,
                                                             const Scope& scope,
                                                             const util::runtime::CancellationToken& cancel,
                                                             const std::function<void()>& beside, bool& ran_beside) {
  std::optional<std::vector<Neighbour>> nearest;
  if (!scope.empty()) {
    std::vector<std::int64_t> ids;
    TRY(query(
        conn,
        "SELECT s.id FROM segments s JOIN jobs j ON j.id = s.job_id WHERE 1" + scope.clause + std::string(kTextFilter) +
            " ORDER BY s.id",
        "semantic",
        [&](db::Stmt& st) -> Status {
          int at = 0;
          for (const auto& p : scope.params) TRY(st.bind(++at, p));
          return st.bind(++at, static_cast<std::int64_t>(kMinSearchText));
        },
        [&](db::Stmt& st) -> Status {
          ids.push_back(TRY(st.get<std::int64_t>(0)));
          return {};
        }));
    // An empty list is an answer, unlike std::nullopt: the scope holds no usable segment, so the
    // caller has no reason to start the vec0 scan.
    if (ids.empty()) return SemanticList{};
    // Up to kExactScopeLimit ids are compared exactly. Larger scopes take the approximate pass
    // only from approximate_from ids on and with complete companions; a scope that fits neither
    // case leaves nearest unset and falls back to vec0.
    if (ids.size() <= kExactScopeLimit) {
      nearest = TRY_CTX(exact_neighbours(conn, blob, ids, kArmLimit), "run semantic");
    } else if (ids.size() >= approximate_from.load() && TRY_CTX(companions_complete(conn), "run semantic")) {
      nearest = TRY_CTX(approximate_neighbours(conn, blob, &ids, kArmLimit, kOversampling,
                                               cancel, beside, &ran_beside),
                        "run semantic");
    }
    if (!nearest) return std::nullopt;
    SemanticList out;
    // Turns a distance into a similarity, larger being closer: 0 becomes 1.0, 0.4 becomes 0.8 and
    // 2 becomes 0. The vec0 path uses the same formula, so the cut at the end of the search works
    // alike for both.
    for (const Neighbour& n : *nearest) out.emplace_back(n.segment_id, 1.0 - 0.5 * n.distance);
    return out;
  }
  const auto stored = TRY_CTX(complete_vector_count(conn), "run semantic");
  // No complete count, or too few vectors for the approximate pass to be used, hands the work to
  // the vec0 scan.
  if (!stored || *stored < static_cast<std::int64_t>(approximate_from.load())) return std::nullopt;
  nearest = TRY_CTX(approximate_neighbours(conn, blob, nullptr, kArmLimit, kOversampling,
                                           cancel, beside, &ran_beside),
                    "run semantic");
  if (!nearest) return std::nullopt;
  std::vector<std::int64_t> ids;
  for (const Neighbour& n : *nearest) ids.push_back(n.segment_id);
  std::vector<std::int64_t> kept;
  TRY(query(
      conn,
      "SELECT s.id FROM segments s JOIN jobs j ON j.id = s.job_id WHERE s.id IN (SELECT value FROM json_each(?))" +
          std::string(kTextFilter),
      "semantic",
      [&](db::Stmt& st) -> Status {
        TRY(st.bind(1, Json(ids).dump()));
        return st.bind(2, static_cast<std::int64_t>(kMinSearchText));
      },
      [&](db::Stmt& st) -> Status {
        kept.push_back(TRY(st.get<std::int64_t>(0)));
        return {};
      }));
  // The statement promises no order, so the ids are sorted for the binary search. The loop then
  // walks nearest and not kept, because the position in the result becomes the semantic rank and
  // must follow the distance.
  std::ranges::sort(kept);
  SemanticList out;
  for (const Neighbour& n : *nearest) {
    if (std::ranges::binary_search(kept, n.segment_id)) out.emplace_back(n.segment_id, 1.0 - 0.5 * n.distance);
  }
  return out;
}

}  // namespace

Status decode_json(const util::json::Value& v, LibrarySearchRequest& out) {
  return util::json::decode_fields(v, out, kRequestFields);
}

// Missing values are written as null, so each key is present in every hit. A similarity that is
// not finite also becomes null, since JSON has no way to write it.
Json to_json(const SearchHit& h) {
  auto opt = [](const auto& o) -> Json { return o ? Json(*o) : Json(nullptr); };
  Json similarity = nullptr;
  if (h.semantic_similarity && std::isfinite(*h.semantic_similarity)) similarity = *h.semantic_similarity;
  return {{"segment_id", h.segment_id},
          {"job_id", h.job_id},
          {"job_name", h.job_name},
          {"folder_id", opt(h.folder_id)},
          {"folder_name", opt(h.folder_name)},
          {"speaker_key", h.speaker_key},
          {"speaker_display_name", opt(h.speaker_display_name)},
          {"start_seconds", h.start_seconds},
          {"end_seconds", h.end_seconds},
          {"text", h.text},
          {"source_kind", h.source_kind},
          {"page", opt(h.page)},
          {"semantic_rank", opt(h.semantic_rank)},
          {"semantic_similarity", similarity},
          {"fts_rank", opt(h.fts_rank)},
          {"score", h.score}};
}

// Returns the given folders and everything beneath them; ids that are not in the table drop out.
// UNION removes repeated rows, so overlapping input gives each folder once and a loop among
// parents still ends. With A over B over C, asking for A gives all three, and asking for A and B
// gives the same three.
Result<std::vector<std::string>> expand_folder_scope(db::Conn& conn, const std::vector<std::string>& folder_ids) {
  std::vector<std::string> out;
  TRY(query(
      conn,
      "WITH RECURSIVE folder_tree(id) AS ( SELECT id FROM folders WHERE id IN (SELECT value FROM json_each(?)) "
      "UNION SELECT f.id FROM folders f JOIN folder_tree ft ON f.parent_id = ft.id ) SELECT id FROM folder_tree",
      "folder CTE", [&](db::Stmt& st) { return st.bind(1, json_list(folder_ids)); },
      [&](db::Stmt& st) -> Status {
        out.push_back(TRY(st.get<std::string>(0)));
        return {};
      }));
  return out;
}

namespace {

struct MatchTerms {
  std::vector<std::string> terms;
  // The query had more terms than one match may take.
  bool cut = false;
};

// Splits the query at white space and turns each word into a quoted prefix term. "Budget, budget
// 2024!" gives "Budget"* and "2024"*: punctuation at the ends goes, and the second budget is a
// repeat. Punctuation inside a word stays, as the quotes keep it from being read as match syntax.
MatchTerms match_terms(std::string_view query) {
  struct Piece {
    std::string text;
    std::size_t chars = 0;
    std::size_t order = 0;
  };
  std::vector<Piece> pieces;
  std::unordered_set<std::string> seen;
  auto flush = [&](std::string_view piece) {
    // Trim characters that are not letters or numbers at both ends; a long piece is cut at a code
    // point before kMaxTermBytes (a prefix term still finds the word it began).
    std::vector<std::pair<std::size_t, char32_t>> cps;
    std::size_t kept_bytes = 0;
    while (kept_bytes < piece.size()) {
      const auto d = util::text::first_code_point(piece.substr(kept_bytes));
      const std::size_t len = std::max<std::size_t>(d.len, 1);
      if (kept_bytes + len > kMaxTermBytes) break;
      cps.emplace_back(kept_bytes, d.cp);
      kept_bytes += len;
    }
    std::size_t b = 0, e = cps.size();
    while (b < e && !util::text::is_alphanumeric(cps[b].second)) ++b;
    while (e > b && !util::text::is_alphanumeric(cps[e - 1].second)) --e;
    // A piece of pure punctuation ends up with e equal to b and leaves here too, so cps[b] below
    // is in range.
    if (e - b < kMinTermChars) return;
    const std::size_t from = cps[b].first;
    // The end is the byte offset of the first character trimmed off, or the end of the kept bytes
    // when none was. For "(Hello)" b is 1 and e is 6, so bytes 1 to 6 are taken.
    const std::size_t to = e < cps.size() ? cps[e].first : kept_bytes;
    std::string text(piece.substr(from, to - from));
    // The full-text index folds case: "Budget" and "budget" are one term.
    if (!seen.insert(util::to_lower(text)).second) return;
    // The length is kept in code points, so the choice of the longest words does not favour
    // scripts that need more bytes per letter. The current size serves as the position in the
    // query.
    pieces.push_back({std::move(text), e - b, pieces.size()});
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < query.size();) {
    const auto d = util::text::first_code_point(query.substr(i));
    const std::size_t len = std::max<std::size_t>(d.len, 1);
    if (util::text::is_white_space(d.cp)) {
      if (i > start) flush(query.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  // White space ends a word inside the loop, so a last word with none after it still has to be
  // flushed.
  if (start < query.size()) flush(query.substr(start));

  // A pasted page keeps its longest words, which say the most about where it came from; every term
  // costs the match a document list, and thousands of them held the library for minutes.
  MatchTerms out;
  if (pieces.size() > kMaxMatchTerms) {
    // The stable sort lets the earlier of two equally long words win a place. After the cut the
    // words go back into query order through order.
    std::ranges::stable_sort(pieces, [](const Piece& a, const Piece& b) { return a.chars > b.chars; });
    pieces.resize(kMaxMatchTerms);
    std::ranges::sort(pieces, {}, &Piece::order);
    out.cut = true;
  }
  out.terms.reserve(pieces.size());
  for (const Piece& p : pieces) {
    std::string term = "\"";
    for (char c : p.text) {
      // A quote inside a quoted term is doubled, otherwise it would close the term early: say"so
      // becomes "say""so"*.
      if (c == '"') term += '"';
      term += c;
    }
    term += "\"*";
    out.terms.push_back(std::move(term));
  }
  return out;
}

}  // namespace

std::vector<std::string> fts_match_terms(std::string_view query) { return match_terms(query).terms; }

// Returns an empty text when no word is usable, which the search takes as having no full-text arm
// to run.
std::string fts_match_expression(std::string_view query) {
  const MatchTerms m = match_terms(query);
  // A few words are all asked for; a pasted page's kept words are spread over its paragraphs, which
  // no one segment holds together, so any of them finds a segment and the ranking puts those that
  // hold the most of them first.
  const std::string_view join = m.cut ? " OR " : " AND ";
  std::string match;
  for (const auto& t : m.terms) {
    if (!match.empty()) match += join;
    match += t;
  }
  return match;
}

FullTextQuery full_text_query(std::string_view query) { return {fts_match_expression(query)}; }

// Escapes the two LIKE wildcards and the backslash itself, then adds the one wildcard that is
// meant: 50%_a becomes 50\%\_a%. The result is correct only in a statement that declares the
// backslash with ESCAPE.
std::string like_prefix_pattern(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + 1);
  for (char c : prefix) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

namespace {

// Does the search itself on a connection the caller already holds. Fewer hits than asked for are
// normal, because the minimum score and the similarity cut at the end remove hits without filling
// up again.
Result<std::vector<SearchHit>> search_held(db::Conn& conn, std::span<const float> query_vector,
                                           const FullTextQuery& text, const LibrarySearchRequest& request,
                                           const util::runtime::CancellationToken& cancel) {
  // A missing k takes the default, and a k of 0 is raised to 1.
  const std::size_t wanted = request.k ? std::max<std::uint64_t>(*request.k, 1) : kDefaultHits;

  std::vector<std::string> folders;
  if (request.folder_scope && !request.folder_scope->empty()) {
    folders = TRY(expand_folder_scope(conn, *request.folder_scope));
    // A filter that matched nothing ends the search. Going on with an empty list would add no
    // condition, and the search would cover the whole library instead of none of it. The speaker
    // filter below ends for the same reason.
    if (folders.empty()) return std::vector<SearchHit>{};
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  if (request.speaker_filter && !request.speaker_filter->empty()) {
    pairs = TRY(resolve_speakers(conn, *request.speaker_filter, folders));
    if (pairs.empty()) return std::vector<SearchHit>{};
  }
  const std::vector<std::string> jobs = request.job_filter.value_or(std::vector<std::string>{});
  const bool full_text_only = query_vector.empty();
  // Refuses a vector of the wrong length before any statement sees it; an empty one is allowed and
  // asks for a search by words alone.
  if (!full_text_only && query_vector.size() != kQueryDim) {
    return err(fmt::format("query embedding dim {} != {}", query_vector.size(), kQueryDim));
  }
  const Scope scope = build_scope(folders, pairs, jobs);
  const bool scoped = !scope.empty();

  // Full-text arm. In a large library it runs while the semantic arm's threads scan the codes in
  // memory, on this connection and thread; otherwise after the semantic arm.
  std::vector<std::int64_t> fts;
  const std::string& match = text.match;
  auto full_text_arm = [&]() -> Status {
    if (match.empty()) return {};
    // Parameters are bound in the order of the text: match, scope lists, minimum length, limit.
    // The filters stand before the limit, so up to kArmLimit usable matches come back, best rank
    // first.
    const std::string sql =
        "SELECT s.id FROM fts_segments fts JOIN segments s ON s.id = fts.rowid JOIN jobs j ON j.id = s.job_id "
        "WHERE fts_segments MATCH ?" +
        scope.clause + std::string(kTextFilter) + " ORDER BY rank LIMIT ?";
    return query(
        conn, sql, "fts",
        [&](db::Stmt& st) -> Status {
          int at = 0;
          TRY(st.bind(++at, match));
          for (const auto& p : scope.params) TRY(st.bind(++at, p));
          TRY(st.bind(++at, static_cast<std::int64_t>(kMinSearchText)));
          return st.bind(++at, static_cast<std::int64_t>(kArmLimit));
        },
        [&](db::Stmt& st) -> Status {
          fts.push_back(TRY(st.get<std::int64_t>(0)));
          return {};
        });
  };
  Status fts_status;
  bool fts_ran = false;
  // The callback cannot return an error, so the status is parked and checked after the semantic
  // arm. It fills locals of this function by reference and must not outlive the call.
  const std::function<void()> fts_beside = [&] { fts_status = full_text_arm(); };

  // Semantic arm. Without a scope: the 100 nearest vectors of the library. With one: the 100
  // nearest among the scope's own segments. The companions serve it when they can; the vec0 scan
  // below is the reference and the fallback.
  const db::Blob blob = vector_blob(query_vector);
  std::vector<std::pair<std::int64_t, double>> semantic;
  if (full_text_only) {
    // Nothing to rank by meaning: the full-text arm below answers alone.
  } else if (auto fast = TRY(semantic_from_companions(conn, blob, scope, cancel, fts_beside, fts_ran))) {
    semantic = std::move(*fast);
  } else {
    std::string sql =
        "SELECT s.id, v.distance FROM vec_segments v JOIN segments s ON s.id = v.rowid JOIN jobs j ON j.id = s.job_id "
        "WHERE v.embedding MATCH ? AND v.k = ?";
    // The inner condition keeps the nearest-neighbour search within the scope; filtering only
    // afterwards could leave few or no rows when the nearest vectors lie elsewhere. Without a
    // scope the text filter applies after the nearest were chosen, so fewer than kArmLimit rows
    // may remain.
    if (scoped) {
      sql += " AND v.rowid IN (SELECT s.id FROM segments s JOIN jobs j ON j.id = s.job_id WHERE 1";
      sql += scope.clause;
      sql += kTextFilter;
      sql += ")";
    }
    sql += scope.clause;
    sql += kTextFilter;
    sql += " ORDER BY v.distance";
    TRY(query(
        conn, sql, "semantic",
        [&](db::Stmt& st) -> Status {
          // With a scope, its lists and the minimum length are bound twice, first for the inner
          // select and then for the outer one. A scope of one folder list thus needs six values:
          // vector, limit, folders, length, folders, length.
          int at = 0;
          TRY(st.bind(++at, blob));
          TRY(st.bind(++at, static_cast<std::int64_t>(kArmLimit)));
          if (scoped) {
            for (const auto& p : scope.params) TRY(st.bind(++at, p));
            TRY(st.bind(++at, static_cast<std::int64_t>(kMinSearchText)));
          }
          for (const auto& p : scope.params) TRY(st.bind(++at, p));
          return st.bind(++at, static_cast<std::int64_t>(kMinSearchText));
        },
        [&](db::Stmt& st) -> Status {
          const std::int64_t id = TRY(st.get<std::int64_t>(0));
          const double distance = TRY(st.get<double>(1));
          semantic.emplace_back(id, 1.0 - 0.5 * distance);
          return {};
        }));
  }

  // The flag is what keeps the arm from running twice. It may be set even when the companions gave
  // up and vec0 answered, and a second run would append the same ids again and give them a second
  // share of the score.
  if (!fts_ran) fts_status = full_text_arm();
  TRY(fts_status);
  std::unordered_map<std::int64_t, Fused> fused;
  std::unordered_map<std::int64_t, double> similarity;
  for (std::size_t r = 1; r <= semantic.size(); ++r) {
    Fused& f = fused[semantic[r - 1].first];
    // A segment at rank 2 by meaning and rank 5 by words scores 1/(2 + kRrfConstant) + 1/(5 +
    // kRrfConstant). Only positions count, so the two arms need no common scale for distance and
    // text rank.
    f.score += 1.0 / (static_cast<double>(r) + kRrfConstant);
    f.semantic_rank = r;
    similarity[semantic[r - 1].first] = semantic[r - 1].second;
  }
  for (std::size_t r = 1; r <= fts.size(); ++r) {
    Fused& f = fused[fts[r - 1]];
    f.score += 1.0 / (static_cast<double>(r) + kRrfConstant);
    f.fts_rank = r;
  }
  std::vector<std::pair<std::int64_t, double>> survivors;
  for (const auto& [id, f] : fused) {
    // In a search by words alone a segment can collect only one of the two shares, so the minimum
    // score is not applied there.
    if (full_text_only || f.score >= kMinFusedScore) survivors.emplace_back(id, f.score);
  }
  if (survivors.empty()) return std::vector<SearchHit>{};
  // The map gives its entries in no fixed order. Breaking ties by id makes the order, and with it
  // the choice at the cut below, the same for equal input.
  std::ranges::sort(survivors, [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  // Cutting before the next query means that the text and names are loaded only for segments that
  // can still be returned.
  if (survivors.size() > wanted) survivors.resize(wanted);

  std::vector<std::int64_t> ids;
  for (const auto& [id, score] : survivors) ids.push_back(id);
  std::vector<SearchHit> hits;
  TRY(query(
      conn,
      "SELECT s.id, s.job_id, s.speaker_key, s.text, s.start_seconds, s.end_seconds, j.name, j.folder_id, "
      "f.name AS folder_name, sp.display_name, j.source_kind, dc.page FROM segments s JOIN jobs j ON j.id = s.job_id "
      "LEFT JOIN folders f ON f.id = j.folder_id LEFT JOIN speakers sp ON sp.job_id = s.job_id AND sp.speaker_key = "
      "s.speaker_key LEFT JOIN document_chunks dc ON dc.segment_id = s.id "
      "WHERE s.id IN (SELECT value FROM json_each(?))",
      "hydrate", [&](db::Stmt& st) { return st.bind(1, Json(ids).dump()); },
      [&](db::Stmt& st) -> Status {
        SearchHit h;
        h.segment_id = TRY(st.get<std::int64_t>(0));
        h.job_id = TRY(st.get<std::string>(1));
        h.speaker_key = TRY(st.get<std::string>(2));
        h.text = TRY(st.get<std::string>(3));
        h.start_seconds = TRY(st.get<double>(4));
        h.end_seconds = TRY(st.get<double>(5));
        h.job_name = TRY(st.get<std::string>(6));
        h.folder_id = TRY(st.get<std::optional<std::string>>(7));
        h.folder_name = TRY(st.get<std::optional<std::string>>(8));
        h.speaker_display_name = TRY(st.get<std::optional<std::string>>(9));
        h.source_kind = TRY(st.get<std::string>(10));
        const auto page = TRY(st.get<std::optional<std::int64_t>>(11));
        if (page) {
          // The column holds 64 bits and the field 32. A value that does not fit fails the search
          // instead of being cut to a wrong page number.
          if (*page < std::numeric_limits<std::int32_t>::min() || *page > std::numeric_limits<std::int32_t>::max()) {
            return err(fmt::format("page {} is out of range", *page));
          }
          h.page = static_cast<std::int32_t>(*page);
        }
        // at() finds an entry because the statement is limited to ids taken from this very map.
        const Fused& f = fused.at(h.segment_id);
        h.semantic_rank = f.semantic_rank;
        h.fts_rank = f.fts_rank;
        h.score = f.score;
        if (auto it = similarity.find(h.segment_id); it != similarity.end()) h.semantic_similarity = it->second;
        hits.push_back(std::move(h));
        return {};
      }));
  // The rows arrive in no promised order, so the ranking is restored with the same rule as before.
  std::ranges::stable_sort(hits, [](const SearchHit& a, const SearchHit& b) {
    return a.score != b.score ? a.score > b.score : a.segment_id < b.segment_id;
  });

  double best = -std::numeric_limits<double>::infinity();
  for (const SearchHit& h : hits) {
    if (h.semantic_similarity) best = std::max(best, *h.semantic_similarity);
  }
  // Infinity still in place means that no hit came from the semantic arm. A best value under the
  // floor is no useful yardstick for a relative cut, so the hits stay as they are in both cases.
  if (best == -std::numeric_limits<double>::infinity() || best < kSimilarityFloor) return hits;
  // Hits found only by words have no similarity and are kept. The others must reach the given
  // fraction of the best similarity among the hits that are left.
  std::erase_if(hits, [&](const SearchHit& h) {
    return h.semantic_similarity && *h.semantic_similarity < kRelativeSimilarityCut * best;
  });
  return hits;
}

}  // namespace

// Whole seconds are shown, rounded down but at least 1: a limit of 2500 ms reads as 2 s and one of
// 400 ms as 1 s.
std::string search_too_long_text(std::chrono::milliseconds limit) {
  return fmt::format(
      "the search needed the library for more than {} s and was stopped so that the rest of Morvane stays free; "
      "try fewer or more specific words",
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
}

Result<std::vector<SearchHit>> hybrid_segment_search(db::Conn& conn, std::span<const float> query_vector,
                                                     const FullTextQuery& text, const LibrarySearchRequest& request,
                                                     const util::runtime::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return err(std::string(kSearchStoppedText));
  // The limit is read once, so the message below names the value that was really applied even if
  // the setting changes during the search.
  const std::chrono::milliseconds limit(search_hold_limit_ms.load());
  db::WorkLimit work(conn, cancel, limit);
  auto hits = search_held(conn, query_vector, text, request, cancel);
  // Asked before hits is looked at: a stopped statement fails with a database error, and the
  // caller should get the reason for the stop instead. Hits that were finished by then are dropped
  // too.
  switch (work.ended()) {
    case db::WorkLimit::Ended::cancelled:
      return err(std::string(kSearchStoppedText));
    case db::WorkLimit::Ended::gave_way:
      return err(search_too_long_text(limit));
    case db::WorkLimit::Ended::no:
      break;
  }
  // Covers a cancel that reached another step, such as the approximate pass, and came back as an
  // ordinary error. A search that succeeded keeps its hits even when the cancel arrives late.
  if (!hits && cancel.is_cancelled()) return err(std::string(kSearchStoppedText));
  return hits;
}

Result<std::vector<SearchHit>> search_segments_blocking(const std::shared_ptr<db::DbState>& db,
                                                        std::vector<float> query_vector, LibrarySearchRequest request,
                                                        const util::runtime::CancellationToken& cancel) {
  // The words are split before the connection is taken, so a long pasted query does not hold up
  // other users of the database during that step.
  const FullTextQuery text = full_text_query(request.query);
  return db->with([&](db::Conn& conn) { return hybrid_segment_search(conn, query_vector, text, request, cancel); });
}

}  // namespace talvora_offline_lib::search
