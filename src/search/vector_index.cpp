#include "search/vector_index.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include "db/conn.hpp"

namespace talvora_offline_lib::search {
namespace {

constexpr std::size_t kDim = 1024;
constexpr std::size_t kCodeBytes = kDim / 8;
constexpr std::size_t kCodeWords = kCodeBytes / 8;

std::string json_ids(const std::vector<std::int64_t>& ids) { return nlohmann::json(ids).dump(); }

using Code = std::array<std::uint64_t, kCodeWords>;

// The query as the coarse pass compares it with the stored sign bits: its components quantised to
// 4 bits (q_i ≈ low + step · u_i, u_i in 0..15), held as four bit planes in the sign bits' layout.
// The pass estimates a vector's nearness as the sum of the query's components where the vector's
// sign bit is set, Σ_{b_i = 1} q_i = low · popcount(b) + step · Σ_j 2^j popcount(plane_j & b): the
// query keeps its magnitudes, which comparing sign bits with sign bits (Hamming distance) throws
// away, and the estimate's error shrinks to what the stored bits alone lose.
struct QueryPlanes {
  std::array<Code, 4> plane{};
  float low = 0.0F;
  float step = 0.0F;
};

QueryPlanes query_planes(std::span<const std::uint8_t> query_blob) {
  QueryPlanes qp;
  std::array<float, kDim> q{};
  std::memcpy(q.data(), query_blob.data(), std::min(query_blob.size(), sizeof(q)));
  const auto [lo, hi] = std::ranges::minmax(q);
  if (!std::isfinite(lo) || !std::isfinite(hi)) return qp;  // no estimate: every code ties
  qp.low = lo;
  qp.step = hi > lo ? (hi - lo) / 15.0F : 0.0F;
  for (std::size_t i = 0; i < kDim; ++i) {
    const auto u = qp.step > 0 ? static_cast<std::uint32_t>(std::lround((q[i] - lo) / qp.step)) : 0U;
    for (std::size_t j = 0; j < 4; ++j) {
      if (u & (1U << j)) qp.plane[j][i / 64] |= std::uint64_t{1} << (i % 64);
    }
  }
  return qp;
}

// Σ_j 2^j popcount(plane_j & b) and popcount(b) of one stored code, in the processor's popcount
// instruction where it has one and the portable form otherwise.
template <typename Popcount>
inline void plane_sums(const QueryPlanes& qp, const std::uint8_t* b, std::uint32_t& weighted, std::uint32_t& bits,
                       Popcount popcount) {
  std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, n = 0;
  for (std::size_t i = 0; i < kCodeWords; ++i) {
    std::uint64_t w;
    std::memcpy(&w, b + 8 * i, 8);
    s0 += popcount(qp.plane[0][i] & w);
    s1 += popcount(qp.plane[1][i] & w);
    s2 += popcount(qp.plane[2][i] & w);
    s3 += popcount(qp.plane[3][i] & w);
    n += popcount(w);
  }
  weighted = s0 + 2 * s1 + 4 * s2 + 8 * s3;
  bits = n;
}

__attribute__((target("popcnt"))) float nearness_popcnt(const QueryPlanes& qp, const std::uint8_t* b) {
  std::uint32_t weighted, bits;
  plane_sums(qp, b, weighted, bits, [](std::uint64_t w) { return static_cast<std::uint32_t>(__builtin_popcountll(w)); });
  return qp.low * static_cast<float>(bits) + qp.step * static_cast<float>(weighted);
}

float nearness_portable(const QueryPlanes& qp, const std::uint8_t* b) {
  std::uint32_t weighted, bits;
  plane_sums(qp, b, weighted, bits, [](std::uint64_t w) { return static_cast<std::uint32_t>(std::popcount(w)); });
  return qp.low * static_cast<float>(bits) + qp.step * static_cast<float>(weighted);
}

struct StmtDeleter {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using RawStmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

Result<RawStmt> prepare_raw(db::Conn& conn, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(conn.raw(), sql, -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return err(conn.last_error());
  }
  return RawStmt(st);
}

Result<std::int64_t> live_vectors(db::Conn& conn, const char* validity_sql) {
  auto st = TRY(prepare_raw(conn, validity_sql));
  std::int64_t live = 0;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    const auto* bits = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.get(), 0));
    const int bytes = sqlite3_column_bytes(st.get(), 0);
    for (int i = 0; i < bytes; ++i) live += std::popcount(bits[i]);
  }
  if (rc != SQLITE_DONE) return err(conn.last_error());
  return live;
}

// Ordered nearest first (the negated estimate), then by id.
struct Candidate {
  float farness;
  std::int64_t id;
  auto operator<=>(const Candidate&) const = default;
};

// The `keep` live codes of the binary companion that `q` estimates nearest, nearest first,
// read straight from vec0's chunk storage (one blob of 1024 codes per chunk) rather than through its
// nearest-neighbour scan, whose cost grows with the product of rows and k. std::nullopt when the
// storage is not laid out as expected.
Result<std::optional<std::vector<Candidate>>> scan_codes(db::Conn& conn, const QueryPlanes& q,
                                                         const std::vector<std::int64_t>* scope, std::size_t keep) {
  if (keep == 0) return std::vector<Candidate>{};
  auto st = TRY(prepare_raw(conn,
                            "SELECT c.size, c.validity, c.rowids, v.vectors FROM vec_segments_bin_chunks c "
                            "JOIN vec_segments_bin_vector_chunks00 v ON v.rowid = c.chunk_id"));
  const bool popcnt = __builtin_cpu_supports("popcnt");
  // A max-heap: its top is the farthest code kept so far, and most codes stop at comparing with it.
  std::vector<Candidate> heap;
  heap.reserve(keep + 1);
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    const std::int64_t size = sqlite3_column_int64(st.get(), 0);
    const auto* validity = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.get(), 1));
    const std::size_t validity_bytes = static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 1));
    const auto* rowids = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.get(), 2));
    const std::size_t rowid_bytes = static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 2));
    const auto* codes = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.get(), 3));
    const std::size_t code_bytes = static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 3));
    if (size <= 0) return std::nullopt;
    const auto n = static_cast<std::size_t>(size);
    if (validity_bytes * 8 < n || rowid_bytes < n * 8 || code_bytes < n * kCodeBytes) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
      if (!(validity[i / 8] & (1U << (i % 8)))) continue;
      std::int64_t id;
      std::memcpy(&id, rowids + 8 * i, 8);
      if (scope && !std::ranges::binary_search(*scope, id)) continue;
      const std::uint8_t* code = codes + kCodeBytes * i;
      const Candidate c{-(popcnt ? nearness_popcnt(q, code) : nearness_portable(q, code)), id};
      if (heap.size() == keep && !(c < heap.front())) continue;
      heap.push_back(c);
      std::ranges::push_heap(heap);
      if (heap.size() > keep) {
        std::ranges::pop_heap(heap);
        heap.pop_back();
      }
    }
  }
  if (rc != SQLITE_DONE) return err(conn.last_error());
  std::ranges::sort_heap(heap);
  return heap;
}

// Exact distances of `ids` from the float companion; fewer rows than ids when some are missing.
Result<std::vector<Neighbour>> exact_distances(db::Conn& conn, std::span<const std::uint8_t> query_blob,
                                               const std::vector<std::int64_t>& ids) {
  std::vector<Neighbour> out;
  out.reserve(ids.size());
  auto st = TRY(conn.prepare(
      "SELECT segment_id, vec_distance_l2(embedding, ?1) FROM vec_segments_f32 "
      "WHERE segment_id IN (SELECT value FROM json_each(?2))"));
  TRY(st.bind_all(query_blob, json_ids(ids)));
  while (TRY(st.step())) out.push_back({TRY(st.get<std::int64_t>(0)), TRY(st.get<double>(1))});
  return out;
}

struct BlobDeleter {
  void operator()(sqlite3_blob* b) const { sqlite3_blob_close(b); }
};

// The `keep` of `ids` nearest to the query by L2 distance in double precision, read through one
// blob handle moved from row to row of the float companion (in id order, as the rows lie).
// std::nullopt when one of them has no float row, or one of another length.
Result<std::optional<std::vector<std::int64_t>>> rank_candidates(db::Conn& conn,
                                                                 std::span<const std::uint8_t> query_blob,
                                                                 std::vector<std::int64_t> ids, std::size_t keep) {
  std::ranges::sort(ids);
  std::array<float, kDim> q{};
  std::memcpy(q.data(), query_blob.data(), sizeof(q));
  std::array<float, kDim> v{};
  std::vector<std::pair<double, std::int64_t>> ranked;
  ranked.reserve(ids.size());
  std::unique_ptr<sqlite3_blob, BlobDeleter> blob;
  for (const std::int64_t id : ids) {
    int rc;
    if (!blob) {
      sqlite3_blob* b = nullptr;
      rc = sqlite3_blob_open(conn.raw(), "main", "vec_segments_f32", "embedding", id, 0, &b);
      blob.reset(b);
    } else {
      rc = sqlite3_blob_reopen(blob.get(), id);
    }
    if (rc == SQLITE_ERROR) return std::nullopt;  // no such row
    if (rc != SQLITE_OK) return err(conn.last_error());
    if (sqlite3_blob_bytes(blob.get()) != static_cast<int>(sizeof(v))) return std::nullopt;
    if (sqlite3_blob_read(blob.get(), v.data(), static_cast<int>(sizeof(v)), 0) != SQLITE_OK) {
      return err(conn.last_error());
    }
    // Eight running sums, which the compiler keeps in vector lanes.
    std::array<double, 8> lanes{};
    for (std::size_t i = 0; i < kDim; i += lanes.size()) {
      for (std::size_t j = 0; j < lanes.size(); ++j) {
        const double e = static_cast<double>(v[i + j]) - static_cast<double>(q[i + j]);
        lanes[j] += e * e;
      }
    }
    double d = 0;
    for (const double l : lanes) d += l;
    ranked.emplace_back(d, id);
  }
  if (ranked.size() > keep) {
    std::ranges::nth_element(ranked, ranked.begin() + static_cast<std::ptrdiff_t>(keep));
    ranked.resize(keep);
  }
  std::vector<std::int64_t> out;
  out.reserve(ranked.size());
  for (const auto& [d, id] : ranked) out.push_back(id);
  return out;
}

void keep_nearest(std::vector<Neighbour>& v, std::size_t limit) {
  auto nearer = [](const Neighbour& a, const Neighbour& b) {
    return a.distance != b.distance ? a.distance < b.distance : a.segment_id < b.segment_id;
  };
  if (v.size() > limit) {
    std::ranges::partial_sort(v, v.begin() + static_cast<std::ptrdiff_t>(limit), nearer);
    v.resize(limit);
  } else {
    std::ranges::sort(v, nearer);
  }
}

}  // namespace

Status write_segment_vector(db::Conn& conn, std::int64_t segment_id, std::span<const std::uint8_t> f32_blob) {
  TRY_CTX(conn.execute("DELETE FROM vec_segments WHERE rowid = ?1", segment_id), "delete prior vec row");
  TRY_CTX(conn.execute("DELETE FROM vec_segments_bin WHERE rowid = ?1", segment_id), "delete prior vec row");
  TRY_CTX(conn.execute("INSERT INTO vec_segments(rowid, embedding) VALUES (?1, ?2)", segment_id, f32_blob),
          "insert vec row");
  TRY_CTX(conn.execute("INSERT INTO vec_segments_bin(rowid, embedding) VALUES (?1, vec_quantize_binary(?2))",
                       segment_id, f32_blob),
          "insert vec row");
  TRY_CTX(conn.execute("INSERT OR REPLACE INTO vec_segments_f32(segment_id, embedding) VALUES (?1, ?2)", segment_id,
                       f32_blob),
          "insert vec row");
  return {};
}

Result<std::optional<std::int64_t>> complete_vector_count(db::Conn& conn) {
  // vec0 marks each live vector in its chunk's validity map (one small blob per 1,024 vectors):
  // their set bits count the vectors without walking the row-id table, which holds one row per
  // vector. The float companion is written and deleted with the binary one.
  auto vectors = live_vectors(conn, "SELECT validity FROM vec_segments_chunks");
  auto codes = live_vectors(conn, "SELECT validity FROM vec_segments_bin_chunks");
  if (!vectors || !codes || *vectors != *codes) return std::nullopt;
  return *vectors;
}

Result<bool> companions_complete(db::Conn& conn) { return TRY(complete_vector_count(conn)).has_value(); }

Result<std::int64_t> count_job_vectors(db::Conn& conn, const std::string& job_id) {
  auto st = conn.prepare(
      "SELECT COUNT(*) FROM vec_segments_rowids r JOIN segments s ON s.id = r.rowid WHERE s.job_id = ?1");
  if (!st) st = TRY(conn.prepare("SELECT COUNT(*) FROM vec_segments v JOIN segments s ON s.id = v.rowid WHERE s.job_id = ?1"));
  TRY(st->bind(1, job_id));
  if (!TRY(st->step())) return 0;
  return st->get<std::int64_t>(0);
}

Result<std::optional<std::vector<Neighbour>>> exact_neighbours(db::Conn& conn,
                                                               std::span<const std::uint8_t> query_blob,
                                                               const std::vector<std::int64_t>& segment_ids,
                                                               std::size_t limit) {
  std::vector<Neighbour> out = TRY(exact_distances(conn, query_blob, segment_ids));
  auto st = conn.prepare("SELECT COUNT(*) FROM vec_segments_rowids WHERE rowid IN (SELECT value FROM json_each(?1))");
  if (!st) return std::nullopt;
  TRY(st->bind(1, json_ids(segment_ids)));
  if (!TRY(st->step())) return std::nullopt;
  if (TRY(st->get<std::int64_t>(0)) != static_cast<std::int64_t>(out.size())) return std::nullopt;
  keep_nearest(out, limit);
  return out;
}

Result<std::optional<std::vector<Neighbour>>> approximate_neighbours(db::Conn& conn,
                                                                     std::span<const std::uint8_t> query_blob,
                                                                     const std::vector<std::int64_t>* scope,
                                                                     std::size_t limit, std::size_t oversampling) {
  if (query_blob.size() != kDim * sizeof(float)) return err(fmt::format("query vector of {} bytes", query_blob.size()));
  const QueryPlanes q = query_planes(query_blob);
  const std::size_t take = limit * std::max<std::size_t>(oversampling, 1);
  auto scanned = scan_codes(conn, q, scope, take);
  if (!scanned || !*scanned) return std::nullopt;
  std::vector<std::int64_t> ids;
  ids.reserve(take);
  for (const Candidate& c : **scanned) ids.push_back(c.id);
  // Thousands of candidates: their float vectors are read straight from the companion's rows and
  // ranked in double precision, and the best few are then ranked by vec_distance_l2 (vec0's own
  // float distance), whose rounding cannot move a vector from beyond the kept margin into the best.
  if (ids.size() > 2 * limit) {
    auto ranked = TRY(rank_candidates(conn, query_blob, ids, 2 * limit));
    if (!ranked) return std::nullopt;  // a code without its float vector
    ids = std::move(*ranked);
  }
  std::vector<Neighbour> out = TRY(exact_distances(conn, query_blob, ids));
  if (out.size() != ids.size()) return std::nullopt;  // a code without its float vector
  keep_nearest(out, limit);
  return out;
}

}  // namespace talvora_offline_lib::search
