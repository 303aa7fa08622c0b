#pragma once
// Nearest segment vectors without scanning every float vector of the library.
//
// Beside vec_segments (the vec0 table of the float vectors) the library keeps two companions,
// written in the same transaction by the indexer and cleared by the same delete trigger:
//   vec_segments_bin  vec0 bit[1024]: the sign bits of each vector (vec_quantize_binary), 128 bytes
//   vec_segments_f32  segment_id → the same 4096-byte float blob, one row per segment, so a single
//                     vector reads back in one B-tree lookup (vec0 keeps 1024 vectors in one blob,
//                     and reading one of them back walks that blob's overflow chain)
//
// Library-wide (or large-scope) searches take a coarse pass over compact codes of every vector
// kept in memory per library file: each vector's components quantised to 4 bits between its own
// lowest and highest one (512 bytes a vector), read from the float companion on the first search
// and kept in step through the vec_code_changes log, which triggers on vec_segments_f32 fill. The
// pass estimates each vector's distance from the query (quantised to 8 bits) and keeps 100 ×
// kOversampling candidates, spread over a few threads of its own in large libraries; every
// candidate is then ranked by its exact L2 distance from its float vector (a few threads reading the
// candidates' rows ahead on read-only connections of their own) and the best kept; the
// distances returned are vec0's own (vec_distance_l2), equal to those of a vec0 scan. Where no codes
// are kept (a database in memory, a library of more than about 2,000,000 vectors, codes that do not
// cover every stored vector) the pass estimates nearness from the stored sign bits instead, with
// kSignBitFactor times more candidates. Small scopes are searched exactly: every scoped vector's
// distance is computed. Whenever the companions do not hold exactly the rows of vec_segments (a
// database written by something other than the indexer), the callers fall back to the vec0 scan.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::db {
class Conn;
}

namespace talvora_offline_lib::search {

// Scopes of at most this many segments are searched exactly (each distance computed).
inline constexpr std::size_t kExactScopeLimit = 2000;
// The coarse pass keeps this many times the wanted neighbours for the exact re-ranking.
inline constexpr std::size_t kOversampling = 4;
// Where the library keeps no codes in memory, the sign-bit pass keeps this many times more.
inline constexpr std::size_t kSignBitFactor = 8;
// Below this many candidate vectors (a scope's segments, or the whole library) the vec0 scan still
// chooses the nearest exactly: it costs about 100 ms there, and the coarse pass's recall is weakest
// in small libraries. Tests lower it to reach the coarse pass with small fixtures.
inline std::atomic<std::size_t> approximate_from{20000};
// From this many vectors the codes kept in memory are read by a thread of their own (about 15 s for
// 1,000,000 vectors on a busy machine); until they are, searches take the sign-bit pass. Below it the
// first search reads them itself (about 0.7 s for 100,000). Tests lower it.
inline std::atomic<std::size_t> background_from{150000};
// From this many codes the pass over the codes in memory spreads over threads of its own. Tests
// lower it.
inline std::atomic<std::size_t> parallel_scan_from{32768};

struct Neighbour {
  std::int64_t segment_id = 0;
  double distance = 0.0;
};

// Writes a segment's vector into vec_segments and both companions, replacing earlier rows. The
// caller holds the transaction. Errors: "delete prior vec row: {}", "insert vec row: {}".
Status write_segment_vector(db::Conn& conn, std::int64_t segment_id, std::span<const std::uint8_t> f32_blob);

// Whether the companions hold one row for every row of vec_segments (and no other).
Result<bool> companions_complete(db::Conn& conn);
// The number of stored vectors when the companions are complete, std::nullopt otherwise.
Result<std::optional<std::int64_t>> complete_vector_count(db::Conn& conn);

// The number of the job's segments that have a vector. Counts vec0's row-id entries rather than
// joining vec_segments itself, which reads every vector it joins (about a second for a job of 1,000
// segments in a library of 100,000); falls back to that join where the entries are not readable.
Result<std::int64_t> count_job_vectors(db::Conn& conn, const std::string& job_id);

// The `limit` nearest of `segment_ids` by exact L2 distance, nearest first; ids without a vector
// are left out. Reads the float companion; std::nullopt when it lacks a vector that vec_segments
// holds for one of the ids.
Result<std::optional<std::vector<Neighbour>>> exact_neighbours(db::Conn& conn,
                                                               std::span<const std::uint8_t> query_blob,
                                                               const std::vector<std::int64_t>& segment_ids,
                                                               std::size_t limit);

// Whether the codes kept in memory are read and cover every stored vector; starts reading them
// when they are not.
Result<bool> vector_codes_ready(db::Conn& conn);

// The coarse pass and exact re-ranking over every vector, or over `scope` (sorted ids) when given.
// `cancel` stops the pass (an error "search cancelled"). std::nullopt when the companions cannot be
// used (layout not as written by the pinned vec0, a
// candidate without its float row); the caller then uses the vec0 scan.
// `beside`, when given, is other work of the caller's that the calling thread runs, on this
// connection, while the pass's own threads scan the codes in memory; `*ran_beside` says whether it
// ran (it does not on every other path, where the caller runs it itself).
Result<std::optional<std::vector<Neighbour>>> approximate_neighbours(db::Conn& conn,
                                                                     std::span<const std::uint8_t> query_blob,
                                                                     const std::vector<std::int64_t>* scope,
                                                                     std::size_t limit,
                                                                     std::size_t oversampling = kOversampling,
                                                                     const util::runtime::CancellationToken& cancel =
                                                                         util::runtime::CancellationToken::never(),
                                                                     const std::function<void()>& beside = {},
                                                                     bool* ran_beside = nullptr);

}  // namespace talvora_offline_lib::search
