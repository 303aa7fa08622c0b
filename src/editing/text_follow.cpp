#include "editing/text_follow.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace talvora_offline_lib::editing {
namespace {

struct Marked {
  std::int64_t id = 0;
  CharRange range;
  std::optional<std::int64_t> edit_version;  // redactions only
};

Result<std::vector<Marked>> load_highlights(db::Conn& conn, std::string_view job_id, std::int64_t segment_id) {
  auto st = TRY(conn.prepare("SELECT id, start_char, end_char FROM highlights WHERE job_id = ?1 AND segment_id = ?2"));
  TRY(st.bind_all(job_id, segment_id));
  std::vector<Marked> rows;
  while (TRY(st.step()))
    rows.push_back({TRY(st.get<std::int64_t>(0)), {TRY(st.get<std::int64_t>(1)), TRY(st.get<std::int64_t>(2))}, {}});
  return rows;
}

// The segment's redactions whose offsets fit its text at `version`.
Result<std::vector<Marked>> load_fitting_redactions(db::Conn& conn, std::string_view job_id, std::int64_t segment_id,
                                                    std::int64_t version) {
  auto st = TRY(conn.prepare("SELECT id, start_char, end_char, edit_version FROM redactions WHERE job_id = ?1 AND "
                             "segment_id = ?2 AND (edit_version IS NULL OR edit_version = ?3) ORDER BY id"));
  TRY(st.bind_all(job_id, segment_id, version));
  std::vector<Marked> rows;
  while (TRY(st.step())) {
    rows.push_back({TRY(st.get<std::int64_t>(0)),
                    {TRY(st.get<std::int64_t>(1)), TRY(st.get<std::int64_t>(2))},
                    TRY(st.get<std::optional<std::int64_t>>(3))});
  }
  return rows;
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

// A row that had a version gets the new one; one without keeps none.
std::optional<std::int64_t> next_version(const Marked& m, std::int64_t version) {
  return m.edit_version ? std::optional<std::int64_t>(version) : std::nullopt;
}

Status place_redaction(db::Conn& conn, const Marked& m, std::int64_t segment_id, CharRange r,
                       std::optional<std::int64_t> version) {
  TRY(conn.execute("UPDATE redactions SET segment_id = ?2, start_char = ?3, end_char = ?4, edit_version = ?5 "
                   "WHERE id = ?1",
                   m.id, segment_id, r.start, r.end, version));
  return {};
}

// A copy of the redaction over `r` of `segment_id`, with its times, type and confirmation.
Status copy_redaction(db::Conn& conn, const Marked& m, std::int64_t segment_id, CharRange r,
                      std::optional<std::int64_t> version) {
  TRY(conn.execute("INSERT INTO redactions (job_id, segment_id, start_char, end_char, start_ms, end_ms, entity_type, "
                   "user_confirmed, edit_version) SELECT job_id, ?2, ?3, ?4, start_ms, end_ms, entity_type, "
                   "user_confirmed, ?5 FROM redactions WHERE id = ?1",
                   m.id, segment_id, r.start, r.end, version));
  return {};
}

}  // namespace

Status shift_highlights(db::Conn& conn, std::string_view job_id, std::int64_t segment_id,
                        std::span<const TextChange> changes) {
  if (changes.empty()) return {};
  auto shift = [&]() -> Status {
    for (const Marked& row : TRY(load_highlights(conn, job_id, segment_id))) {
      const auto placed = through(row.range, changes, place_for_replace);
      if (!placed) {
        TRY(conn.execute("DELETE FROM highlights WHERE id = ?1", row.id));
      } else if (*placed != row.range) {
        TRY(conn.execute("UPDATE highlights SET start_char = ?2, end_char = ?3 WHERE id = ?1", row.id, placed->start,
                         placed->end));
      }
    }
    return {};
  }();
  TRY_CTX(shift, "shift highlights of segment {}", segment_id);
  return {};
}

Status move_redactions(db::Conn& conn, std::string_view job_id, std::int64_t segment_id,
                       std::span<const TextChange> changes, std::int64_t old_version, std::int64_t new_version) {
  auto move = [&]() -> Status {
    for (const Marked& row : TRY(load_fitting_redactions(conn, job_id, segment_id, old_version))) {
      const auto placed = through(row.range, changes, place_redaction_for_replace);
      if (!placed) {
        TRY(conn.execute("DELETE FROM redactions WHERE id = ?1", row.id));
      } else {
        TRY(place_redaction(conn, row, segment_id, *placed, next_version(row, new_version)));
      }
    }
    return {};
  }();
  TRY_CTX(move, "move redactions of segment {}", segment_id);
  return {};
}

Status divide_redactions(db::Conn& conn, std::string_view job_id, std::int64_t left_id, std::int64_t right_id,
                         std::int64_t left_old_version, std::int64_t cut, std::int64_t right_version) {
  auto divide = [&]() -> Status {
    for (const Marked& row : TRY(load_fitting_redactions(conn, job_id, left_id, left_old_version))) {
      if (row.range.end <= cut) continue;
      const CharRange right{std::max<std::int64_t>(row.range.start - cut, 0), row.range.end - cut};
      if (row.range.start < cut) {
        TRY(copy_redaction(conn, row, right_id, right, next_version(row, right_version)));
      } else {
        TRY(place_redaction(conn, row, right_id, right, next_version(row, right_version)));
      }
    }
    return {};
  }();
  TRY_CTX(divide, "divide redactions");
  return {};
}

Status carry_redactions(db::Conn& conn, std::string_view job_id, std::int64_t from, std::int64_t from_version,
                        std::int64_t into, std::int64_t into_version, KeptTail tail) {
  const std::int64_t kept_from = tail.from_length - tail.kept;
  const std::int64_t shift = tail.into_length - tail.kept - kept_from;
  auto carry = [&]() -> Status {
    for (const Marked& row : TRY(load_fitting_redactions(conn, job_id, from, from_version))) {
      if (row.range.end <= kept_from) continue;
      const CharRange kept{std::max(row.range.start, kept_from) + shift,
                           std::min(row.range.end, tail.from_length) + shift};
      if (kept.end <= kept.start) continue;
      TRY(place_redaction(conn, row, into, kept, next_version(row, into_version)));
    }
    return {};
  }();
  TRY_CTX(carry, "carry redactions");
  return {};
}

}  // namespace talvora_offline_lib::editing
