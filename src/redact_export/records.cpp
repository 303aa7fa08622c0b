/*
 * Turns the spans detection found into timed rows of `redactions`, and lets a single row be
 * confirmed or deleted by command. Each segment's spans first get times from timed_row, and only
 * the spans that yield a row reach the database, in a transaction of their own segment. Inserting
 * is repeatable: a span already stored adds nothing, though its covered text may be refreshed. The
 * scan mark is a separate write to the job, so a scan that found nothing can be recorded too.
 */
#include "redact_export/records.hpp"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "db/db_state.hpp"
#include "db/redactions.hpp"
#include "db/tx.hpp"
#include "pii/code_splice.hpp"
#include "util/json.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::redact_export {
namespace {

using app::AppState;
using app::CommandArgs;
using app::Dispatch;
using Json = nlohmann::ordered_json;

// `start` and `end` are UTF-16 offsets into the segment's text, `end` exclusive; the `_ms` pair is
// the time from the start of the recording that is stored with them.
struct Row {
  std::int64_t start = 0, end = 0, start_ms = 0, end_ms = 0;
  std::string kind;
};

// Rounds to the nearest millisecond instead of cutting off: 1.2346 s gives 1235, not 1234.
std::int64_t round_ms(double seconds) { return static_cast<std::int64_t>(std::llround(seconds * 1000.0)); }

// Takes the time from the first word that ends after the span starts to the last word that starts
// before the span ends, so a span inside a word gets the whole word's time. Without usable words
// the time is shared out by text position: in a segment from 10 s to 20 s with 50 UTF-16 units,
// span [5, 10) becomes 11000 to 12000 ms. An empty or reversed span gives no row.
std::optional<Row> timed_row(const DetectedSegment& seg, const std::vector<pii::WordSpan>& words, const PiiSpan& span) {
  const auto start = static_cast<std::int64_t>(span.start);
  const auto end = static_cast<std::int64_t>(span.end);
  if (start >= end) return std::nullopt;
  if (!words.empty()) {
    const pii::WordSpan* first = nullptr;
    const pii::WordSpan* last = nullptr;
    for (const auto& w : words) {
      if (w.end > start) {
        first = &w;
        break;
      }
    }
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
      if (it->start < end) {
        last = &*it;
        break;
      }
    }
    if (first && last) {
      const std::int64_t s = round_ms(first->start_seconds);
      const std::int64_t e = round_ms(last->end_seconds);
      // A span that lies in the gap between two words picks the later word as `first` and the
      // earlier one as `last`. With words at 0 to 1.0 s and 1.2 to 2.0 s that gives 1200 to 1000
      // ms, which is refused here and left to the proportional estimate below.
      if (e >= s) return Row{start, end, s, e, span.kind};
    }
  }
  // Measured in UTF-16 units because the span's offsets are; a byte length would shift the times
  // in text that is not ASCII.
  const auto length = util::utf16_length(seg.text);
  if (seg.text.empty() || !(seg.start_seconds < seg.end_seconds) || length <= 0) return std::nullopt;
  const double span_s = seg.end_seconds - seg.start_seconds;
  const double l = static_cast<double>(length);
  return Row{start, end, round_ms(seg.start_seconds + span_s * static_cast<double>(start) / l),
             round_ms(seg.start_seconds + span_s * static_cast<double>(end) / l), span.kind};
}

// The duplicate test ignores times and covered text, so a row found again keeps its stored times
// and its `user_confirmed` value. New rows start unconfirmed.
constexpr std::string_view kInsertSql =
    "INSERT INTO redactions (job_id, segment_id, start_char, end_char, start_ms, end_ms, entity_type, "
    "user_confirmed, covered_text) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8 WHERE NOT EXISTS (SELECT 1 FROM "
    "redactions WHERE job_id = ?1 AND segment_id = ?2 AND start_char = ?3 AND end_char = ?4 AND entity_type = ?7)";

// A row already stored at the bounds and type found, whose covered text is not what detection found
// there (it no longer lined up), lines up again when the segment still holds the text detection
// read: what it hides is what the finder found at its offsets.
constexpr std::string_view kRealignSql =
    "UPDATE redactions SET covered_text = ?5 WHERE job_id = ?1 AND segment_id = ?2 AND start_char = ?3 AND "
    "end_char = ?4 AND entity_type = ?6 AND covered_text IS NOT ?5 AND "
    "(SELECT text FROM segments WHERE id = ?2) = ?7";

struct RedactionIdRequest {
  std::int64_t redaction_id = 0;
  std::string job_id;
};

Status decode_json(const json::Value& v, RedactionIdRequest& out) {
  json::RecordReader r(v, "struct RedactionIdRequest", {"redaction_id", "job_id"});
  TRY(r.required("redaction_id", out.redaction_id));
  TRY(r.required("job_id", out.job_id));
  return r.finish();
}

// Shared body of both commands: `sql` must take the row id as ?1 and the job id as ?2. An id that
// belongs to another job matches nothing and is reported as an error, not as a silent success.
Result<Json> change_row(const CommandArgs& a, AppState& s, std::string_view name, std::string_view sql) {
  const auto request = TRY(a.get<RedactionIdRequest>("request"));
  TRY(util::runtime::run_blocking(name, [&] {
    return s.db->with([&](db::Conn& c) -> Status {
      auto changed = TRY_CTX(c.execute(sql, request.redaction_id, request.job_id), "{} {}", name, request.redaction_id);
      if (changed == 0) {
        return err(fmt::format("{}: no row for id={} job_id={}", name, request.redaction_id, request.job_id));
      }
      return {};
    });
  }));
  return Json(nullptr);
}

Result<Json> confirm_redaction(const CommandArgs& a, AppState& s) {
  return change_row(a, s, "confirm_redaction", "UPDATE redactions SET user_confirmed = 1 WHERE id = ?1 AND job_id = ?2");
}

Result<Json> reject_redaction(const CommandArgs& a, AppState& s) {
  return change_row(a, s, "reject_redaction", "DELETE FROM redactions WHERE id = ?1 AND job_id = ?2");
}

}  // namespace

// A failure returns at once, before its segment is committed; the segments handled earlier stay
// committed.
Result<std::int64_t> insert_redactions(db::Conn& conn, std::string_view job_id,
                                       const std::vector<DetectedSegment>& segments) {
  std::int64_t count = 0;
  for (const DetectedSegment& seg : segments) {
    const auto words = seg.words.empty() ? std::vector<pii::WordSpan>{} : pii::find_whole_word_literals(seg.text, seg.words);
    std::vector<Row> rows;
    for (const PiiSpan& span : seg.spans) {
      if (auto row = timed_row(seg, words, span)) rows.push_back(std::move(*row));
    }
    if (rows.empty()) continue;
    auto tx = db::Tx::begin(conn);
    if (!tx) return err("begin insert_redactions tx: " + tx.error());
    for (const Row& row : rows) {
      const auto slice = db::utf16_slice(seg.text, row.start, row.end);
      // Offsets that give no slice are stored with a NULL covered text, and such a row is not
      // realigned below.
      const std::optional<std::string> covered = slice ? std::optional<std::string>(*slice) : std::nullopt;
      auto st = conn.prepare(kInsertSql);
      if (!st) return err("prepare insert_redactions: " + st.error());
      if (auto b = st->bind_all(job_id, seg.segment_id, row.start, row.end, row.start_ms, row.end_ms, row.kind,
                                covered);
          !b) {
        return err("insert redaction: " + b.error());
      }
      auto changed = st->exec();
      if (!changed) return err("insert redaction: " + changed.error());
      count += *changed;
      // No change means the row was already there. Realigning it does not add to `count`, which
      // holds new rows only.
      if (*changed == 0 && covered) {
        auto realign = conn.execute(kRealignSql, job_id, seg.segment_id, row.start, row.end, *covered, row.kind,
                                    seg.text);
        if (!realign) return err("insert redaction: " + realign.error());
      }
    }
    if (auto c = tx->commit(); !c) return err("commit insert_redactions tx: " + c.error());
  }
  return count;
}

Status mark_redaction_scanned(db::Conn& conn, std::string_view job_id) {
  auto changed =
      TRY_CTX(conn.execute("UPDATE jobs SET redaction_scanned_at = ?2 WHERE id = ?1", job_id, util::now_ms()),
              "mark_redaction_scanned {}", job_id);
  if (changed == 0) return err(fmt::format("job not found: {}", job_id));
  return {};
}

void register_record_commands(app::CommandTable& table) {
  // The argument name "request" must match the one change_row reads.
  table.add("confirm_redaction", Dispatch::task, {"request"}, confirm_redaction);
  table.add("reject_redaction", Dispatch::task, {"request"}, reject_redaction);
}

}  // namespace talvora_offline_lib::redact_export
