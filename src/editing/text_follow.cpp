#include "editing/text_follow.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "db/redactions.hpp"
#include "editing/text_diff.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::editing {
namespace {

struct Marked {
  std::int64_t id = 0;
  CharRange range;
};

Result<std::vector<Marked>> load_highlights(db::Conn& conn, std::string_view job_id, std::int64_t segment_id) {
  auto st = TRY(conn.prepare("SELECT id, start_char, end_char FROM highlights WHERE job_id = ?1 AND segment_id = ?2"));
  TRY(st.bind_all(job_id, segment_id));
  std::vector<Marked> rows;
  while (TRY(st.step()))
    rows.push_back({TRY(st.get<std::int64_t>(0)), {TRY(st.get<std::int64_t>(1)), TRY(st.get<std::int64_t>(2))}});
  return rows;
}

// The segment's redactions that line up with `text`, their offsets moved on by `shift`.
Status load_lined_up(db::Conn& conn, std::string_view job_id, const SegmentText& segment, std::int64_t shift,
                     std::vector<Marked>& out) {
  auto st = TRY(conn.prepare("SELECT id, start_char, end_char, covered_text FROM redactions WHERE job_id = ?1 AND "
                             "segment_id = ?2 ORDER BY id"));
  TRY(st.bind_all(job_id, segment.segment_id));
  while (TRY(st.step())) {
    const CharRange r{TRY(st.get<std::int64_t>(1)), TRY(st.get<std::int64_t>(2))};
    if (!db::redaction_lines_up(r.start, r.end, TRY(st.get<std::optional<std::string>>(3)), segment.text)) continue;
    out.push_back({TRY(st.get<std::int64_t>(0)), {r.start + shift, r.end + shift}});
  }
  return {};
}

std::string joined(std::span<const SegmentText> texts) {
  std::string out;
  for (const SegmentText& t : texts) out += t.text;
  return out;
}

// Where a range lands after `changes`, made in order, by `place`; none once nothing is left.
using Placer = std::optional<CharRange> (*)(CharRange, std::int64_t, std::int64_t, std::int64_t);
std::optional<CharRange> through(CharRange r, std::span<const TextChange> changes, Placer place) {
  std::optional<CharRange> placed = r;
  for (const TextChange& c : changes) {
    if (!placed) break;
    placed = place(*placed, c.at, c.removed, c.inserted);
  }
  return placed;
}

// The covered text of a row over `r` of `text`; none when the range cuts a character.
std::optional<std::string> covered(std::string_view text, CharRange r) {
  const auto slice = db::utf16_slice(text, r.start, r.end);
  return slice ? std::optional<std::string>(*slice) : std::nullopt;
}

Status place_redaction(db::Conn& conn, std::int64_t id, const SegmentText& segment, CharRange r) {
  TRY(conn.execute("UPDATE redactions SET segment_id = ?2, start_char = ?3, end_char = ?4, covered_text = ?5 "
                   "WHERE id = ?1",
                   id, segment.segment_id, r.start, r.end, covered(segment.text, r)));
  return {};
}

// A copy of redaction `id` over `r` of the segment, with its times, type and confirmation.
Status copy_redaction(db::Conn& conn, std::int64_t id, const SegmentText& segment, CharRange r) {
  TRY(conn.execute("INSERT INTO redactions (job_id, segment_id, start_char, end_char, start_ms, end_ms, entity_type, "
                   "user_confirmed, covered_text) SELECT job_id, ?2, ?3, ?4, start_ms, end_ms, entity_type, "
                   "user_confirmed, ?5 FROM redactions WHERE id = ?1",
                   id, segment.segment_id, r.start, r.end, covered(segment.text, r)));
  return {};
}

// A character that ends a word: white space or punctuation (ASCII; other scripts' letters and marks
// count as word characters).
bool ends_word(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x80 && !std::isalnum(u);
}

// Where a range whose own characters the change kept should stand. A common subsequence over
// characters may line the first letters of a redacted "anna@..." up with the "a" of words typed
// before it, so that its range grows over them; when the range holds its old text whole, with what
// else it took set apart from it by a blank or a mark (words typed beside it, not letters added to
// its word), it keeps just its old text.
CharRange own_characters(std::string_view new_text, CharRange placed, std::string_view old_covered) {
  const auto slice = db::utf16_slice(new_text, placed.start, placed.end);
  if (!slice || *slice == old_covered || old_covered.empty()) return placed;
  const std::size_t at = slice->find(old_covered);
  if (at == std::string_view::npos) return placed;
  const std::string_view before = slice->substr(0, at);
  const std::string_view after = slice->substr(at + old_covered.size());
  if (!before.empty() && !ends_word(before.back()) && !ends_word(old_covered.front())) return placed;
  if (!after.empty() && !ends_word(after.front()) && !ends_word(old_covered.back())) return placed;
  const std::int64_t start = placed.start + utf16_length(before);
  return {start, start + utf16_length(old_covered)};
}

}  // namespace

Result<std::vector<TextChange>> follow_redactions(db::Conn& conn, std::string_view job_id,
                                                  std::span<const SegmentText> before,
                                                  std::span<const SegmentText> after) {
  auto follow = [&]() -> Result<std::vector<TextChange>> {
    std::vector<Marked> rows;
    std::int64_t at = 0;
    for (const SegmentText& s : before) {
      TRY(load_lined_up(conn, job_id, s, at, rows));
      at += utf16_length(s.text);
    }
    std::vector<CharRange> guarded;
    guarded.reserve(rows.size());
    for (const Marked& m : rows) guarded.push_back(m.range);
    const std::string old_text = joined(before);
    const std::string new_text = joined(after);
    std::vector<TextChange> changes = text_diff(old_text, new_text, guarded);

    // Where each new text begins in the joined new texts.
    std::vector<std::int64_t> starts;
    at = 0;
    for (const SegmentText& s : after) {
      starts.push_back(at);
      at += utf16_length(s.text);
    }
    for (const Marked& m : rows) {
      auto placed = through(m.range, changes, place_redaction_for_replace);
      if (placed) {
        const auto old_covered = db::utf16_slice(old_text, m.range.start, m.range.end);
        if (old_covered) placed = own_characters(new_text, *placed, *old_covered);
      }
      bool kept = false;
      for (std::size_t i = 0; placed && i < after.size(); ++i) {
        const std::int64_t end = i + 1 < after.size() ? starts[i + 1] : at;
        const CharRange part{std::max(placed->start, starts[i]) - starts[i], std::min(placed->end, end) - starts[i]};
        if (part.end <= part.start) continue;
        if (kept) {
          TRY(copy_redaction(conn, m.id, after[i], part));
        } else {
          TRY(place_redaction(conn, m.id, after[i], part));
          kept = true;
        }
      }
      if (!kept) TRY(conn.execute("DELETE FROM redactions WHERE id = ?1", m.id));
    }
    return changes;
  };
  return TRY_CTX(follow(), "move redactions of segment {}", after.empty() ? 0 : after.front().segment_id);
}

Status shift_highlights(db::Conn& conn, std::string_view job_id, std::int64_t segment_id,
                        std::span<const TextChange> changes, std::span<const std::int64_t> placed) {
  if (changes.empty()) return {};
  auto shift = [&]() -> Status {
    for (const Marked& row : TRY(load_highlights(conn, job_id, segment_id))) {
      if (std::find(placed.begin(), placed.end(), row.id) != placed.end()) continue;
      const auto moved = through(row.range, changes, place_for_replace);
      if (!moved) {
        TRY(conn.execute("DELETE FROM highlights WHERE id = ?1", row.id));
      } else if (*moved != row.range) {
        TRY(conn.execute("UPDATE highlights SET start_char = ?2, end_char = ?3 WHERE id = ?1", row.id, moved->start,
                         moved->end));
      }
    }
    return {};
  }();
  TRY_CTX(shift, "shift highlights of segment {}", segment_id);
  return {};
}

}  // namespace talvora_offline_lib::editing
