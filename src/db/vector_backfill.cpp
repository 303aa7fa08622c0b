/*
 * Fills the two companion tables of vec_segments, first by reading the vector blobs straight from
 * vec0's own tables. If those do not have the expected shape, or the row counts differ at the end,
 * the partial copy is deleted and plain SQL through vec0 does the work. An SQL error while
 * stepping or inserting is returned to the caller and does not start the slower copy.
 */
#include "db/vector_backfill.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "db/conn.hpp"

namespace talvora_offline_lib::db {
namespace {

// Length of one vector inside a chunk blob, 4,096 bytes; the vector at offset 3 starts at byte
// 12,288.
constexpr std::int64_t kVectorBytes = 1024 * 4;

Result<std::int64_t> count(Conn& conn, std::string_view sql) {
  auto st = TRY(conn.prepare(sql));
  if (!TRY(st.step())) return 0;
  return st.get<std::int64_t>(0);
}

// The whole blob of one vec0 chunk, or std::nullopt when it cannot be read.
std::optional<std::vector<std::uint8_t>> read_chunk(Conn& conn, std::int64_t chunk_id) {
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(conn.raw(), "main", "vec_segments_vector_chunks00", "vectors", chunk_id, 0, &blob) !=
      SQLITE_OK) {
    // The handle is null after most failed opens, and closing a null handle does nothing.
    sqlite3_blob_close(blob);
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(sqlite3_blob_bytes(blob)));
  const bool ok = sqlite3_blob_read(blob, out.data(), static_cast<int>(out.size()), 0) == SQLITE_OK;
  sqlite3_blob_close(blob);
  if (!ok) return std::nullopt;
  return out;
}

// The fast copy from vec0's storage; false when that storage is not laid out as expected.
Result<bool> copy_from_chunks(Conn& conn) {
  // Sorting by chunk keeps a chunk's rows together, so its blob is read once and only one is held
  // in memory.
  auto rows = conn.prepare("SELECT rowid, chunk_id, chunk_offset FROM vec_segments_rowids ORDER BY chunk_id, chunk_offset");
  // A failed prepare means the table is not as expected, which calls for the slower copy and not
  // for an error.
  if (!rows) return false;
  std::optional<std::int64_t> current;
  std::vector<std::uint8_t> chunk;
  while (TRY(rows->step())) {
    const std::int64_t id = TRY(rows->get<std::int64_t>(0));
    const auto chunk_id = TRY(rows->get<std::optional<std::int64_t>>(1));
    const auto offset = TRY(rows->get<std::optional<std::int64_t>>(2));
    if (!chunk_id || !offset || *offset < 0) return false;
    if (chunk_id != current) {
      auto read = read_chunk(conn, *chunk_id);
      if (!read) return false;
      chunk = std::move(*read);
      current = chunk_id;
    }
    // The vector must end within the blob: 8,192 bytes hold offsets 0 and 1, while offset 2 would
    // need 12,288.
    if ((*offset + 1) * kVectorBytes > static_cast<std::int64_t>(chunk.size())) return false;
    const std::span<const std::uint8_t> vector(chunk.data() + *offset * kVectorBytes,
                                               static_cast<std::size_t>(kVectorBytes));
    TRY(conn.execute("INSERT INTO vec_segments_f32(segment_id, embedding) VALUES (?1, ?2)", id, vector));
    TRY(conn.execute("INSERT INTO vec_segments_bin(rowid, embedding) VALUES (?1, vec_quantize_binary(?2))", id,
                     vector));
  }
  // Equal counts show that the row listing missed no vector; otherwise the copy is done again.
  return TRY(count(conn, "SELECT COUNT(*) FROM vec_segments_f32")) ==
         TRY(count(conn, "SELECT COUNT(*) FROM vec_segments"));
}

}  // namespace

Status backfill_vector_companions(Conn& conn) {
  if (TRY(copy_from_chunks(conn))) return {};
  // The fast copy may have stopped halfway, and its rows would otherwise meet the same ids again
  // below.
  TRY(conn.exec_batch("DELETE FROM vec_segments_f32; DELETE FROM vec_segments_bin;"));
  // The binary table is filled from the float copy just made, so vec0 is read through only once.
  return conn.exec_batch(
      "INSERT INTO vec_segments_f32(segment_id, embedding) SELECT rowid, embedding FROM vec_segments;"
      "INSERT INTO vec_segments_bin(rowid, embedding) "
      "SELECT segment_id, vec_quantize_binary(embedding) FROM vec_segments_f32 ORDER BY segment_id;");
}

}  // namespace talvora_offline_lib::db
