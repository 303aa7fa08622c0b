#include "editing/reformat.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "db/segments.hpp"
#include "db/tx.hpp"
#include "editing/reflow.hpp"
#include "jobs/job.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::editing {
namespace {

// One segment of the new transcript.
struct Entry {
  db::Segment segment;
  bool edited = false;
  // The stored words_json of a row whose words could not be read: written back as it was, so a
  // reflow never turns words it cannot read into an empty list.
  std::optional<std::string> raw_words;
};

// The stored row as read.
struct Row {
  db::Segment segment;
  bool edited = false;
  std::optional<std::string> raw_words;
};

Status refuse_if_counted(db::Conn& conn, std::string_view sql, std::string_view job_id, std::string_view context,
                         std::string_view refusal) {
  auto st = TRY_CTX(conn.prepare(sql), "{}", context);
  TRY_CTX(st.bind_all(job_id), "{}", context);
  std::int64_t n = 0;
  if (TRY_CTX(st.step(), "{}", context)) n = TRY_CTX(st.get<std::int64_t>(0), "{}", context);
  if (n > 0) return err(std::string(refusal));
  return {};
}

Status check_refusals(db::Conn& conn, std::string_view job_id) {
  TRY(refuse_if_counted(conn, "SELECT COUNT(*) FROM highlights WHERE job_id = ?1", job_id, "count highlights",
                        kHasHighlights));
  TRY(refuse_if_counted(conn, "SELECT COUNT(*) FROM redactions WHERE job_id = ?1", job_id, "count redactions",
                        kHasRedactions));
  TRY(refuse_if_counted(conn,
                        "SELECT COUNT(*) FROM segment_translations t JOIN segments s ON s.id = t.segment_id "
                        "WHERE s.job_id = ?1",
                        job_id, "count translations", kHasTranslations));
  // Decisions on single personal-data occurrences are keyed by segment id; a rewrite would drop them
  // through the cascade and the next export would show what the user chose to hide.
  TRY(refuse_if_counted(conn, "SELECT COUNT(*) FROM pii_occurrence_overrides WHERE job_id = ?1", job_id,
                        "count personal-data decisions", kHasPiiDecisions));
  // A document's segments are tied to pages and byte ranges of its source by document_chunks.
  TRY(refuse_if_counted(conn, "SELECT COUNT(*) FROM jobs WHERE id = ?1 AND source_kind = 'document'", job_id,
                        "read job kind", kIsDocument));
  return {};
}

// Words of a stored words_json; none with the raw text kept when it is not a word array.
void read_words(std::string text, Row& row) {
  row.segment.words = transcript::parse_word_array(text);
  if (!row.segment.words.empty()) return;
  auto parsed = util::json::parse(text, {.positions = false});
  if (parsed && parsed->is_array() && parsed->items().empty()) return;
  row.raw_words = std::move(text);
}

Result<std::vector<Row>> read_rows(db::Conn& conn, std::string_view job_id) {
  auto st = TRY_CTX(conn.prepare("SELECT start_seconds, end_seconds, speaker_key, text, edited, words_json, source "
                                 "FROM segments WHERE job_id = ?1 ORDER BY position ASC"),
                    "prepare reflow read");
  TRY_CTX(st.bind_all(job_id), "query reflow rows");
  std::vector<Row> rows;
  while (TRY_CTX(st.step(), "query reflow rows")) {
    Row row;
    row.segment.start_seconds = TRY_CTX(st.get<double>(0), "decode reflow row");
    row.segment.end_seconds = TRY_CTX(st.get<double>(1), "decode reflow row");
    row.segment.speaker_key = TRY_CTX(st.get<std::string>(2), "decode reflow row");
    row.segment.text = TRY_CTX(st.get<std::string>(3), "decode reflow row");
    // Only the integer 1 marks an edited segment.
    row.edited = st.column_type(4) == db::ColumnType::integer && TRY_CTX(st.get<std::int64_t>(4), "decode reflow row") == 1;
    read_words(TRY_CTX(st.get<std::string>(5), "decode reflow row"), row);
    row.segment.source = TRY_CTX(st.get<std::string>(6), "decode reflow row");
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<Entry> reflow_rows(std::vector<Row> rows, jobs::ParagraphStyle style) {
  std::vector<Entry> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    // Edited text is the user's; unreadable words cannot be split on.
    if (row.edited || row.raw_words) {
      out.push_back({std::move(row.segment), row.edited, std::move(row.raw_words)});
      continue;
    }
    std::vector<db::Segment> one;
    one.push_back(std::move(row.segment));
    for (auto& piece : reflow_engine(std::move(one), style)) out.push_back({std::move(piece), false, std::nullopt});
  }
  return out;
}

Status rewrite(db::Conn& conn, std::string_view job_id, const std::vector<Entry>& entries) {
  TRY_CTX(conn.execute("DELETE FROM segments WHERE job_id = ?1", job_id), "delete segments");
  auto insert = TRY_CTX(conn.prepare("INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, "
                                     "text, edited, words_json, edit_version, source) "
                                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"),
                        "prepare reflow insert");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const db::Segment& s = e.segment;
    std::string words = e.raw_words ? *e.raw_words : TRY_CTX(db::serialize_word_array(s.words), "serialize words");
    const std::int64_t flag = e.edited ? 1 : 0;
    TRY_CTX(insert.bind_all(job_id, static_cast<std::int64_t>(i), s.start_seconds, s.end_seconds, s.speaker_key, s.text,
                            flag, words, flag, s.source),
            "insert reflow row {}", i);
    TRY_CTX(insert.exec(), "insert reflow row {}", i);
  }
  return {};
}

// The reflow's work inside an open transaction; nothing is written when nothing splits.
Result<ReflowCounts> reflow_in_tx(db::Conn& conn, std::string_view job_id, jobs::ParagraphStyle style) {
  TRY(check_refusals(conn, job_id));
  auto rows = TRY(read_rows(conn, job_id));
  ReflowCounts counts;
  counts.before = rows.size();
  const auto entries = reflow_rows(std::move(rows), style);
  counts.after = entries.size();
  if (counts.rewritten()) TRY(rewrite(conn, job_id, entries));
  return counts;
}

Status commit(db::Tx& tx, const ReflowCounts& counts) {
  if (!counts.rewritten()) {
    TRY_CTX(tx.commit(), "commit reflow no-op");
    return {};
  }
  TRY_CTX(tx.commit(), "commit reflow");
  return {};
}

}  // namespace

Result<ReflowCounts> reflow_transaction(db::Conn& conn, std::string_view job_id, jobs::ParagraphStyle style) {
  auto tx = TRY_CTX(db::Tx::begin(conn), "begin reflow_job tx");
  const ReflowCounts counts = TRY(reflow_in_tx(conn, job_id, style));
  TRY(commit(tx, counts));
  return counts;
}

Result<ReflowCounts> update_job_paragraph_style(db::Conn& conn, std::string_view job_id, jobs::ParagraphStyle style) {
  const auto changed = TRY_CTX(conn.execute("UPDATE jobs SET paragraph_style = ?2, updated_at = ?3 WHERE id = ?1", job_id,
                                            jobs::to_string(style), util::now_ms()),
                               "set paragraph style {}", job_id);
  if (changed == 0) return err(fmt::format("job not found: {}", job_id));
  return reflow_transaction(conn, job_id, style);
}

Result<ReflowCounts> reformat_job_paragraphs(db::Conn& conn, std::string_view job_id) {
  auto tx = TRY_CTX(db::Tx::begin(conn), "begin reflow_job tx");
  const auto job = TRY(jobs::load_job(conn, job_id));
  const auto style = job ? jobs::paragraph_style_from(job->paragraph_style) : jobs::ParagraphStyle::balanced;
  const ReflowCounts counts = TRY(reflow_in_tx(conn, job_id, style));
  // The transcript changed under the job: listings and sync see it by the job's change time.
  if (counts.rewritten())
    TRY_CTX(conn.execute("UPDATE jobs SET updated_at = ?2 WHERE id = ?1", job_id, util::now_ms()), "touch job");
  TRY(commit(tx, counts));
  return counts;
}

}  // namespace talvora_offline_lib::editing
