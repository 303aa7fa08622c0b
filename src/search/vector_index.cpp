#include "search/vector_index.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <immintrin.h>
#include <sys/stat.h>

#include "db/conn.hpp"
#include "util/log.hpp"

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

// Adds `c` to `heap`, a max-heap of at most `keep` candidates whose top is the farthest kept: most
// candidates stop at the comparison with it.
void keep_best(std::vector<Candidate>& heap, const Candidate& c, std::size_t keep) {
  if (heap.size() == keep && !(c < heap.front())) return;
  heap.push_back(c);
  std::ranges::push_heap(heap);
  if (heap.size() > keep) {
    std::ranges::pop_heap(heap);
    heap.pop_back();
  }
}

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
      keep_best(heap, c, keep);
    }
  }
  if (rc != SQLITE_DONE) return err(conn.last_error());
  std::ranges::sort_heap(heap);
  return heap;
}

// ---- The in-memory codes ----------------------------------------------------------------------

// Each vector's components quantised to 4 bits between its own lowest and highest component
// (v_i ≈ low + step · u_i, u_i in 0..15), packed two to a byte: byte j of each 32-byte block b holds
// u of dimension 64b + j in its low half and of 64b + 32 + j in its high half, the order in which
// the scan unpacks them. Beside the code: low, step and the vector's exact squared length.
constexpr std::size_t kQuantBytes = kDim / 2;
constexpr std::size_t kBlocks = kDim / 64;

struct CodeParams {
  float low = 0.0F;
  float step = 0.0F;
  float norm2 = 0.0F;
};

void encode_vector(const float* v, std::uint8_t* code, CodeParams& p) {
  float lo = v[0], hi = v[0];
  double n2 = 0;
  for (std::size_t i = 0; i < kDim; ++i) {
    lo = std::min(lo, v[i]);
    hi = std::max(hi, v[i]);
    n2 += static_cast<double>(v[i]) * v[i];
  }
  p.low = lo;
  p.step = hi > lo ? (hi - lo) / 15.0F : 0.0F;
  p.norm2 = static_cast<float>(n2);
  auto u = [&](std::size_t i) -> std::uint8_t {
    if (p.step <= 0) return 0;
    return static_cast<std::uint8_t>(std::clamp<long>(std::lround((v[i] - lo) / p.step), 0, 15));
  };
  for (std::size_t b = 0; b < kBlocks; ++b) {
    for (std::size_t j = 0; j < 32; ++j) {
      code[32 * b + j] = static_cast<std::uint8_t>(u(64 * b + j) | (u(64 * b + 32 + j) << 4));
    }
  }
}

// The query as the scan multiplies it with the codes: components quantised to signed 8 bits
// (q_i ≈ scale · k_i), their sum and its squared length.
struct QueryCode {
  alignas(32) std::array<std::int8_t, kDim> k{};
  float scale = 0.0F;
  float sum = 0.0F;
};

QueryCode query_code(const float* q) {
  QueryCode qc;
  float top = 0;
  double sum = 0;
  for (std::size_t i = 0; i < kDim; ++i) {
    top = std::max(top, std::fabs(q[i]));
    sum += q[i];
  }
  qc.sum = static_cast<float>(sum);
  qc.scale = top > 0 ? top / 127.0F : 0.0F;
  for (std::size_t i = 0; i < kDim; ++i) {
    qc.k[i] = qc.scale > 0 ? static_cast<std::int8_t>(std::clamp<long>(std::lround(q[i] / qc.scale), -127, 127)) : 0;
  }
  return qc;
}

// Σ_i k_i u_i over one code.
__attribute__((target("avx2"))) std::int32_t code_dot_avx2(const QueryCode& qc, const std::uint8_t* code) {
  const __m256i mask = _mm256_set1_epi8(0x0F);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i acc = _mm256_setzero_si256();
  for (std::size_t b = 0; b < kBlocks; ++b) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(code + 32 * b));
    const __m256i lo = _mm256_and_si256(x, mask);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), mask);
    const __m256i qlo = _mm256_load_si256(reinterpret_cast<const __m256i*>(qc.k.data() + 64 * b));
    const __m256i qhi = _mm256_load_si256(reinterpret_cast<const __m256i*>(qc.k.data() + 64 * b + 32));
    // Each pair sum is at most 2 · 15 · 127 in size, the two together at most 7,620: within 16 bits.
    const __m256i pairs = _mm256_add_epi16(_mm256_maddubs_epi16(lo, qlo), _mm256_maddubs_epi16(hi, qhi));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, ones));
  }
  const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  const __m128i s2 = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  const __m128i s3 = _mm_add_epi32(s2, _mm_shuffle_epi32(s2, 0xB1));
  return _mm_cvtsi128_si32(s3);
}

std::int32_t code_dot_portable(const QueryCode& qc, const std::uint8_t* code) {
  std::int32_t acc = 0;
  for (std::size_t b = 0; b < kBlocks; ++b) {
    for (std::size_t j = 0; j < 32; ++j) {
      const std::uint8_t x = code[32 * b + j];
      acc += static_cast<std::int32_t>(x & 0x0F) * qc.k[64 * b + j] + static_cast<std::int32_t>(x >> 4) * qc.k[64 * b + 32 + j];
    }
  }
  return acc;
}

// Libraries of more vectors than this keep no codes in memory (about 580 bytes a vector with the
// id map, so at most about 1.2 GB) and are searched by the sign-bit pass over the stored companion.
constexpr std::size_t kMaxCodedVectors = 2'000'000;
// The codes of at most this many libraries are kept, the least recently searched dropped first.
constexpr std::size_t kMaxCodedLibraries = 2;

// The codes of a set of vectors, by segment id.
struct Codes {
  std::vector<std::int64_t> ids;
  std::vector<std::uint8_t> codes;
  std::vector<CodeParams> params;
  std::unordered_map<std::int64_t, std::size_t> slot;

  void clear() {
    ids.clear();
    codes.clear();
    params.clear();
    slot.clear();
  }
  void put(std::int64_t id, const float* v) {
    auto [it, fresh] = slot.try_emplace(id, ids.size());
    if (fresh) {
      ids.push_back(id);
      codes.resize(codes.size() + kQuantBytes);
      params.emplace_back();
    }
    encode_vector(v, codes.data() + it->second * kQuantBytes, params[it->second]);
  }
  void remove(std::int64_t id) {
    auto it = slot.find(id);
    if (it == slot.end()) return;
    const std::size_t at = it->second, last = ids.size() - 1;
    slot.erase(it);
    if (at != last) {
      ids[at] = ids[last];
      params[at] = params[last];
      std::memcpy(codes.data() + at * kQuantBytes, codes.data() + last * kQuantBytes, kQuantBytes);
      slot[ids[at]] = at;
    }
    ids.pop_back();
    params.pop_back();
    codes.resize(codes.size() - kQuantBytes);
  }
};

// The codes of every float vector of one library file, kept in step with vec_segments_f32 through
// the vec_code_changes log. Large libraries are read by a thread of the store's own, on a
// connection of its own, so that no search holds the library while every vector is read.
struct CodeStore {
  std::shared_mutex mu;
  bool loaded = false;
  bool loading = false;   // the reading thread runs
  std::int64_t seq = 0;  // the last change of the log applied
  std::uint64_t file_id = 0;  // device and inode of the database file the codes were read from
  Codes c;
  // Read-only connections of the store's own, lent to the threads that read candidates' rows ahead.
  std::mutex pool_mu;
  std::vector<std::unique_ptr<sqlite3, void (*)(sqlite3*)>> pool;
  std::jthread reader;  // last: stopped and joined before the rest goes
};

std::mutex registry_mu;
// Most recently searched first.
std::list<std::pair<std::string, std::shared_ptr<CodeStore>>> registry;

std::shared_ptr<CodeStore> store_for(const std::string& path) {
  std::lock_guard lock(registry_mu);
  for (auto it = registry.begin(); it != registry.end(); ++it) {
    if (it->first == path) {
      registry.splice(registry.begin(), registry, it);
      return it->second;
    }
  }
  registry.emplace_front(path, std::make_shared<CodeStore>());
  while (registry.size() > kMaxCodedLibraries) registry.pop_back();
  return registry.front().second;
}

Result<std::optional<std::int64_t>> single_int(db::Conn& conn, const char* sql) {
  auto st = TRY(prepare_raw(conn, sql));
  const int rc = sqlite3_step(st.get());
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return err(conn.last_error());
  if (sqlite3_column_type(st.get(), 0) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(st.get(), 0);
}

// Every float vector of the library through `db` into `out`, and the log's last change before
// them. False when stopped or on an error (`error` then says which).
bool read_all_codes(sqlite3* db, Codes& out, std::int64_t& seq, const std::stop_token& stop, std::string& error) {
  auto fail = [&] {
    error = sqlite3_errmsg(db);
    return false;
  };
  {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT seq FROM sqlite_sequence WHERE name = 'vec_code_changes'", -1, &raw, nullptr) !=
        SQLITE_OK) {
      sqlite3_finalize(raw);
      return fail();
    }
    RawStmt st(raw);
    const int rc = sqlite3_step(st.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail();
    seq = rc == SQLITE_ROW ? sqlite3_column_int64(st.get(), 0) : 0;
  }
  // Read after `seq`: a change committed in between is applied again later, to the same effect.
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT segment_id, embedding FROM vec_segments_f32", -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return fail();
  }
  RawStmt st(raw);
  int rc;
  std::size_t n = 0;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    if (++n % 1024 == 0 && stop.stop_requested()) return false;
    if (sqlite3_column_bytes(st.get(), 1) != static_cast<int>(kDim * sizeof(float))) continue;
    std::array<float, kDim> v;
    std::memcpy(v.data(), sqlite3_column_blob(st.get(), 1), sizeof(v));
    out.put(sqlite3_column_int64(st.get(), 0), v.data());
  }
  if (rc != SQLITE_DONE) return fail();
  return true;
}

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// Starts the store's reading thread (the caller holds the store's lock exclusively): it reads on a
// read-only connection of its own and puts the codes in place when done.
void start_reader(CodeStore& store, const std::string& file, std::uint64_t file_id) {
  store.loading = true;
  try {
    store.reader = std::jthread([&store, file, file_id](std::stop_token stop) {
      Codes codes;
      std::int64_t seq = 0;
      std::string error;
      bool ok = false;
      sqlite3* raw = nullptr;
      const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
      std::unique_ptr<sqlite3, DbCloser> db(raw);
      if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db.get(), 5000);
        ok = read_all_codes(db.get(), codes, seq, stop, error);
      } else {
        error = raw ? sqlite3_errmsg(raw) : "out of memory";
      }
      db.reset();
      if (!ok && !stop.stop_requested()) {
        TLOG_WARN("talvora_offline_lib::search", "reading the vectors into the search codes failed",
                  {"error", error});
      }
      std::unique_lock lock(store.mu);
      store.loading = false;
      if (!ok || store.file_id != file_id) return;
      store.c = std::move(codes);
      store.seq = seq;
      store.loaded = true;
    });
  } catch (const std::system_error&) {
    store.loading = false;  // no thread to be had: the next search tries again
  }
}

// Brings `store` (whose lock the caller holds exclusively) to what this connection reads: the
// changes logged since its last one, or every float vector when it holds none yet or the log no
// longer reaches back to its last change. Libraries of `background_from` vectors or more are read in
// full by the store's own thread; until it is done the codes stay unloaded.
Status sync_store(db::Conn& conn, const char* file, std::int64_t vectors, CodeStore& store) {
  const std::int64_t last = TRY(single_int(conn, "SELECT seq FROM sqlite_sequence WHERE name = 'vec_code_changes'"))
                                .value_or(0);
  // A library file made anew under the same name starts its log again: its codes are read anew.
  struct stat info {};
  const std::uint64_t file_id = ::stat(file, &info) == 0 ? (static_cast<std::uint64_t>(info.st_dev) << 40) ^ info.st_ino : 0;
  if (file_id != store.file_id) store.loaded = false;
  store.file_id = file_id;
  if (store.loaded && last == store.seq) return {};
  const std::optional<std::int64_t> first = TRY(single_int(conn, "SELECT min(seq) FROM vec_code_changes"));
  const bool reaches = store.loaded && last > store.seq && first && *first <= store.seq + 1;
  if (!reaches) {
    store.loaded = false;
    if (store.loading) return {};
    store.c = Codes{};
    if (vectors >= static_cast<std::int64_t>(background_from.load())) {
      start_reader(store, file, file_id);
      return {};
    }
    std::string error;
    std::int64_t seq = 0;
    if (!read_all_codes(conn.raw(), store.c, seq, std::stop_token{}, error)) {
      store.c = Codes{};
      return err(error);
    }
    store.loaded = true;
    store.seq = seq;
    return {};
  }
  auto changes = TRY(prepare_raw(conn, "SELECT seq, segment_id FROM vec_code_changes WHERE seq > ?1 ORDER BY seq"));
  sqlite3_bind_int64(changes.get(), 1, store.seq);
  auto row = TRY(prepare_raw(conn, "SELECT embedding FROM vec_segments_f32 WHERE segment_id = ?1"));
  std::int64_t seen = store.seq;
  int rc;
  while ((rc = sqlite3_step(changes.get())) == SQLITE_ROW) {
    seen = sqlite3_column_int64(changes.get(), 0);
    const std::int64_t id = sqlite3_column_int64(changes.get(), 1);
    sqlite3_reset(row.get());
    sqlite3_bind_int64(row.get(), 1, id);
    const int found = sqlite3_step(row.get());
    if (found == SQLITE_ROW && sqlite3_column_bytes(row.get(), 0) == static_cast<int>(kDim * sizeof(float))) {
      std::array<float, kDim> v;
      std::memcpy(v.data(), sqlite3_column_blob(row.get(), 0), sizeof(v));
      store.c.put(id, v.data());
    } else if (found == SQLITE_ROW || found == SQLITE_DONE) {
      store.c.remove(id);
    } else {
      store.loaded = false;  // read everything next time
      return err(conn.last_error());
    }
  }
  if (rc != SQLITE_DONE) {
    store.loaded = false;
    return err(conn.last_error());
  }
  store.seq = std::max(seen, last);
  return {};
}

// The scan splits over at most this many threads (the calling one among them) from
// parallel_scan_from codes.
constexpr unsigned kMaxScanThreads = 6;
// Codes between two looks at the cancellation token.
constexpr std::size_t kCancelStride = 4096;

// The `keep` codes of store[from, to) nearest to the query by the estimate
// |v|² − 2 (low · Σq + step · scale · Σ k_i u_i), i.e. the squared distance less |q|², as a max-heap.
void scan_range(const Codes& store, const QueryCode& qc, const std::vector<std::int64_t>* scope, std::size_t from,
                std::size_t to, std::size_t keep, const util::runtime::CancellationToken& cancel,
                std::vector<Candidate>& heap) {
  const bool avx2 = __builtin_cpu_supports("avx2");
  heap.reserve(keep + 1);
  for (std::size_t i = from; i < to; ++i) {
    if ((i - from) % kCancelStride == 0 && cancel.is_cancelled()) return;
    const std::int64_t id = store.ids[i];
    if (scope && !std::ranges::binary_search(*scope, id)) continue;
    const std::uint8_t* code = store.codes.data() + i * kQuantBytes;
    const std::int32_t dot = avx2 ? code_dot_avx2(qc, code) : code_dot_portable(qc, code);
    const CodeParams& p = store.params[i];
    const float estimate = p.norm2 - 2.0F * (p.low * qc.sum + p.step * qc.scale * static_cast<float>(dot));
    const Candidate c{estimate, id};
    keep_best(heap, c, keep);
  }
}

// A scope's own codes, found through the id map: for scopes far smaller than the library.
std::vector<Candidate> scan_scope(const Codes& store, const QueryCode& qc, const std::vector<std::int64_t>& scope,
                                  std::size_t keep, const util::runtime::CancellationToken& cancel) {
  const bool avx2 = __builtin_cpu_supports("avx2");
  std::vector<Candidate> all;
  all.reserve(scope.size());
  for (std::size_t k = 0; k < scope.size(); ++k) {
    if (k % kCancelStride == 0 && cancel.is_cancelled()) return {};
    const auto it = store.slot.find(scope[k]);
    if (it == store.slot.end()) continue;
    const std::size_t i = it->second;
    const std::uint8_t* code = store.codes.data() + i * kQuantBytes;
    const std::int32_t dot = avx2 ? code_dot_avx2(qc, code) : code_dot_portable(qc, code);
    const CodeParams& p = store.params[i];
    all.push_back({p.norm2 - 2.0F * (p.low * qc.sum + p.step * qc.scale * static_cast<float>(dot)), scope[k]});
  }
  if (all.size() > keep) {
    std::ranges::nth_element(all, all.begin() + static_cast<std::ptrdiff_t>(keep));
    all.resize(keep);
  }
  std::ranges::sort(all);
  return all;
}

// The threads take the codes in runs, each the next run not yet taken, so that a thread the system
// leaves waiting (a busy machine, more threads than free processors) does not hold up the others:
// they take the runs it would have scanned. About eight runs a thread, of 256 to 16,384 codes.
constexpr std::size_t kMinScanRun = 256;
constexpr std::size_t kMaxScanRun = 16384;

// The `keep` codes nearest to the query, nearest first. Where the pass spreads over threads of its
// own, the calling thread first runs `beside` (when given) and then joins them; `ran_beside` says
// whether it did.
std::vector<Candidate> scan_store(const Codes& store, const QueryCode& qc, const std::vector<std::int64_t>* scope,
                                  std::size_t keep, const util::runtime::CancellationToken& cancel,
                                  const std::function<void()>& beside, bool& ran_beside) {
  ran_beside = false;
  const std::size_t n = store.ids.size();
  if (scope && scope->size() * 8 < n) return scan_scope(store, qc, *scope, keep, cancel);
  unsigned parts = 1;
  if (n >= parallel_scan_from.load()) parts = std::clamp(std::thread::hardware_concurrency() / 2, 2U, kMaxScanThreads);
  const std::size_t run = std::clamp<std::size_t>(n / (8 * parts), kMinScanRun, kMaxScanRun);
  std::vector<std::vector<Candidate>> heaps(parts);
  std::atomic<std::size_t> next{0};
  auto scan_runs = [&](std::vector<Candidate>& heap) {
    for (;;) {
      const std::size_t from = next.fetch_add(run, std::memory_order_relaxed);
      if (from >= n) return;
      scan_range(store, qc, scope, from, std::min(n, from + run), keep, cancel, heap);
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < parts; ++t) {
      try {
        helpers.emplace_back([&, t] { scan_runs(heaps[t]); });
      } catch (const std::system_error&) {
        break;  // no thread to be had: the others scan its runs
      }
    }
    if (beside && !helpers.empty()) {
      beside();
      ran_beside = true;
    }
    scan_runs(heaps[0]);
  }
  std::vector<Candidate> all;
  for (auto& h : heaps) all.insert(all.end(), h.begin(), h.end());
  if (all.size() > keep) {
    std::ranges::nth_element(all, all.begin() + static_cast<std::ptrdiff_t>(keep));
    all.resize(keep);
  }
  std::ranges::sort(all);
  return all;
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

// Reads the float rows of `ids` (sorted) on a few threads of their own, each on a read-only
// connection of the library's code store, so that the exact ranking then finds their pages in the
// system's cache instead of waiting for the disk one row after another: a candidate's row lies at a
// random place of a large library, which the page cache need not hold. Only reads; every failure
// leaves the ranking to read the rows itself.
class RowPrefetch {
 public:
  RowPrefetch(db::Conn& conn, const std::vector<std::int64_t>& ids) {
    const char* file = sqlite3_db_filename(conn.raw(), "main");
    if (!file || !*file || ids.size() < kPrefetchFrom) return;
    store_ = store_for(file);
    const std::size_t parts = kPrefetchThreads + 1;  // the first part is the ranking's own
    for (std::size_t t = 1; t < parts; ++t) {
      auto db = borrow(file);
      if (!db) break;
      const std::size_t from = ids.size() * t / parts, to = ids.size() * (t + 1) / parts;
      try {
        threads_.emplace_back([this, &ids, from, to, db = db.release()] {
          read_rows(db, ids, from, to);
          give_back(db);
        });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  ~RowPrefetch() { threads_.clear(); }  // joins
  RowPrefetch(const RowPrefetch&) = delete;
  RowPrefetch& operator=(const RowPrefetch&) = delete;

 private:
  static constexpr std::size_t kPrefetchFrom = 256;
  static constexpr std::size_t kPrefetchThreads = 3;

  static void close_db(sqlite3* db) { sqlite3_close_v2(db); }

  std::unique_ptr<sqlite3, void (*)(sqlite3*)> borrow(const char* file) {
    {
      std::lock_guard lock(store_->pool_mu);
      if (!store_->pool.empty()) {
        auto db = std::move(store_->pool.back());
        store_->pool.pop_back();
        return db;
      }
    }
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file, &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<sqlite3, void (*)(sqlite3*)> db(raw, close_db);
    if (rc != SQLITE_OK) db.reset();
    return db;
  }
  void give_back(sqlite3* db) {
    std::lock_guard lock(store_->pool_mu);
    store_->pool.emplace_back(db, close_db);
  }
  static void read_rows(sqlite3* db, const std::vector<std::int64_t>& ids, std::size_t from, std::size_t to) {
    std::array<float, kDim> v;
    std::unique_ptr<sqlite3_blob, BlobDeleter> blob;
    for (std::size_t i = from; i < to; ++i) {
      int rc;
      if (!blob) {
        sqlite3_blob* b = nullptr;
        rc = sqlite3_blob_open(db, "main", "vec_segments_f32", "embedding", ids[i], 0, &b);
        blob.reset(b);
      } else {
        rc = sqlite3_blob_reopen(blob.get(), ids[i]);
      }
      if (rc != SQLITE_OK) {
        blob.reset();
        continue;
      }
      const int bytes = std::min(sqlite3_blob_bytes(blob.get()), static_cast<int>(sizeof(v)));
      if (sqlite3_blob_read(blob.get(), v.data(), bytes, 0) != SQLITE_OK) blob.reset();
    }
  }

  std::shared_ptr<CodeStore> store_;
  std::vector<std::jthread> threads_;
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

// The sign-bit pass over the stored companion: `take` candidates, std::nullopt when its storage
// cannot be read as laid out.
Result<std::optional<std::vector<std::int64_t>>> sign_bit_candidates(db::Conn& conn,
                                                                     std::span<const std::uint8_t> query_blob,
                                                                     const std::vector<std::int64_t>* scope,
                                                                     std::size_t take) {
  const QueryPlanes q = query_planes(query_blob);
  auto scanned = scan_codes(conn, q, scope, take);
  if (!scanned || !*scanned) return std::nullopt;
  std::vector<std::int64_t> ids;
  ids.reserve((*scanned)->size());
  for (const Candidate& c : **scanned) ids.push_back(c.id);
  return ids;
}

// The library's codes brought up to date, and the number of stored vectors; std::nullopt when the
// library keeps none.
Result<std::optional<std::pair<std::shared_ptr<CodeStore>, std::int64_t>>> synced_store(db::Conn& conn) {
  const char* file = sqlite3_db_filename(conn.raw(), "main");
  if (!file || !*file) return std::nullopt;
  if (!TRY(single_int(conn, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'vec_code_changes'"))) {
    return std::nullopt;
  }
  const std::int64_t vectors = TRY(live_vectors(conn, "SELECT validity FROM vec_segments_chunks"));
  if (vectors > static_cast<std::int64_t>(kMaxCodedVectors)) return std::nullopt;
  std::shared_ptr<CodeStore> store = store_for(file);
  std::unique_lock lock(store->mu);
  TRY(sync_store(conn, file, vectors, *store));
  return std::pair{std::move(store), vectors};
}

// `take` candidates from the library's codes in memory, brought up to date first. std::nullopt when
// the library keeps none (a database in memory, one without the change log, one of more vectors
// than the codes may hold) or when they do not cover every stored vector (a vector written
// around the indexer, or a float row missing).
Result<std::optional<std::vector<std::int64_t>>> coded_candidates(db::Conn& conn,
                                                                  std::span<const std::uint8_t> query_blob,
                                                                  const std::vector<std::int64_t>* scope,
                                                                  std::size_t take,
                                                                  const util::runtime::CancellationToken& cancel,
                                                                  const std::function<void()>& beside,
                                                                  bool& ran_beside) {
  auto synced = TRY(synced_store(conn));
  if (!synced) return std::nullopt;
  const auto& [store, vectors] = *synced;
  std::shared_lock lock(store->mu);
  if (!store->loaded || static_cast<std::int64_t>(store->c.ids.size()) != vectors) return std::nullopt;
  std::array<float, kDim> q{};
  std::memcpy(q.data(), query_blob.data(), sizeof(q));
  const QueryCode qc = query_code(q.data());
  const std::vector<Candidate> found = scan_store(store->c, qc, scope, take, cancel, beside, ran_beside);
  std::vector<std::int64_t> ids;
  ids.reserve(found.size());
  for (const Candidate& c : found) ids.push_back(c.id);
  return ids;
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

Result<bool> vector_codes_ready(db::Conn& conn) {
  auto synced = TRY(synced_store(conn));
  if (!synced) return false;
  const auto& [store, vectors] = *synced;
  std::shared_lock lock(store->mu);
  return store->loaded && static_cast<std::int64_t>(store->c.ids.size()) == vectors;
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
                                                                     std::size_t limit, std::size_t oversampling,
                                                                     const util::runtime::CancellationToken& cancel,
                                                                     const std::function<void()>& beside,
                                                                     bool* ran_beside) {
  bool ran = false;
  if (ran_beside) *ran_beside = false;
  if (query_blob.size() != kDim * sizeof(float)) return err(fmt::format("query vector of {} bytes", query_blob.size()));
  const std::size_t take = limit * std::max<std::size_t>(oversampling, 1);
  std::vector<std::int64_t> ids;
  auto coded = TRY(coded_candidates(conn, query_blob, scope, take, cancel, beside, ran));
  if (ran_beside) *ran_beside = ran;
  if (coded) {
    ids = std::move(*coded);
  } else {
    auto sign_bits = TRY(sign_bit_candidates(conn, query_blob, scope, take * kSignBitFactor));
    if (!sign_bits) return std::nullopt;
    ids = std::move(*sign_bits);
  }
  if (cancel.is_cancelled()) return err("search cancelled");
  // Thousands of candidates: their float vectors are read straight from the companion's rows and
  // ranked in double precision, and the best few are then ranked by vec_distance_l2 (vec0's own
  // float distance), whose rounding cannot move a vector from beyond the kept margin into the best.
  if (ids.size() > 2 * limit) {
    std::ranges::sort(ids);
    std::optional<std::vector<std::int64_t>> ranked;
    {
      const RowPrefetch ahead(conn, ids);  // done with `ids` before they are replaced
      ranked = TRY(rank_candidates(conn, query_blob, ids, 2 * limit));
    }
    if (!ranked) return std::nullopt;  // a code without its float vector
    ids = std::move(*ranked);
  }
  std::vector<Neighbour> out = TRY(exact_distances(conn, query_blob, ids));
  if (out.size() != ids.size()) return std::nullopt;  // a code without its float vector
  keep_nearest(out, limit);
  return out;
}

}  // namespace talvora_offline_lib::search
