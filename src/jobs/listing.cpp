/*
 * Reads jobs and their child rows from SQLite and shapes them as records or ordered JSON for the
 * library list, one job's detail and the word at a given time. Functions that take a connection
 * run inside the caller's hold of the database; those that take the DbState go to the blocking
 * pool and open that hold themselves. Columns are decoded by position, so a SELECT and its reader
 * must change together. The larger answers are built by appending members straight to the object's
 * vector, and the detail moves strings out of its records, which are spent afterwards.
 */
#include "jobs/listing.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>

#include "db/db_state.hpp"
#include "db/highlights.hpp"
#include "jobs/job.hpp"
#include "jobs/json_or_null.hpp"
#include "transcript/word.hpp"
#include "util/json_fields.hpp"
#include "util/outside_path.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::jobs {
namespace {

using Json = nlohmann::ordered_json;

// The members of a JSON object, to append to without the by-key search (the keys are distinct).
std::vector<std::pair<const std::string, Json>>& object_members(Json& object) {
  // The cast holds because nlohmann's ordered_map derives from this vector type. Appending this
  // way skips the duplicate check that operator[] makes, so a key given twice would be written
  // twice.
  return static_cast<std::vector<std::pair<const std::string, Json>>&>(object.get_ref<Json::object_t&>());
}

// A JSON array that takes the elements over (constructing one from the vector would copy each).
template <typename T>
Json array_of(std::vector<T>&& items) {
  Json out = Json::array();
  auto& list = out.get_ref<Json::array_t&>();
  list.reserve(items.size());
  // The elements are left moved-from, so the caller must not read `items` again.
  for (auto& item : items) list.emplace_back(std::move(item));
  return out;
}

// Runs a per-job query and reads every row with `read`, wording failures as
// "prepare {name}: ", "query {name}: " and "{decode}: ".
template <typename Read, typename Row = typename std::invoke_result_t<Read, const db::Stmt&>::value_type>
Result<std::vector<Row>> query_rows(db::Conn& conn, std::string_view name, std::string_view sql,
                                    std::string_view job_id, Read read, std::string_view decode = {}) {
  // The job id is the one value bound, so the SQL may use ?1 and no other parameter.
  auto st = TRY_CTX(conn.prepare(sql), "prepare {}", name);
  TRY_CTX(st.bind(1, job_id), "query {}", name);
  std::vector<Row> out;
  for (;;) {
    auto more = TRY_CTX(st.step(), "query {}", name);
    if (!more) break;
    auto row = read(st);
    // The first unreadable row ends the query with an error, and the rows read before it are
    // dropped. Without `decode` the text is built from the name, as "decode list_speakers row:
    // ..."; the language query passes "decode lang" and gets "decode lang: ...".
    if (!row) {
      return err(decode.empty() ? fmt::format("decode {} row: {}", name, row.error())
                                : fmt::format("{}: {}", decode, row.error()));
    }
    out.push_back(std::move(*row));
  }
  return out;
}

// Appends one segment's members to `o` without key searches; the strings are moved out of `s`.
void append_segment_json(SegmentRow&& s, Json& o) {
  auto& m = object_members(o);
  // Room for exactly the twelve members below, so the vector is allocated once per segment. A new
  // member should raise this number.
  m.reserve(12);
  m.emplace_back("id", s.id);
  m.emplace_back("job_id", std::move(s.job_id));
  m.emplace_back("position", s.position);
  m.emplace_back("start_seconds", s.start_seconds);
  m.emplace_back("end_seconds", s.end_seconds);
  m.emplace_back("speaker_key", std::move(s.speaker_key));
  m.emplace_back("speaker", std::move(s.speaker));
  m.emplace_back("text", std::move(s.text));
  m.emplace_back("edited", s.edited);
  // Goes out as the stored text inside a JSON string, not as a nested array, so a reader of the
  // answer has to parse it again.
  m.emplace_back("words_json", std::move(s.words_json));
  m.emplace_back("edit_version", s.edit_version);
  m.emplace_back("source", std::move(s.source));
}

// `created_at` stays in seconds, as the highlights table keeps it.
Json highlight_json(const db::HighlightRow& h) {
  Json o = Json::object();
  o["id"] = h.id;
  o["job_id"] = h.job_id;
  o["segment_id"] = h.segment_id;
  o["start_char"] = h.start_char;
  o["end_char"] = h.end_char;
  o["color"] = h.color;
  o["note"] = json_or_null(h.note);
  o["created_at"] = h.created_at;
  return o;
}

// Both ranges go out as stored. The times here are in milliseconds, while a segment's start and
// end are in seconds.
Json redaction_json(const RedactionRow& r) {
  Json o = Json::object();
  o["id"] = r.id;
  o["job_id"] = r.job_id;
  o["segment_id"] = r.segment_id;
  o["start_char"] = r.start_char;
  o["end_char"] = r.end_char;
  o["start_ms"] = r.start_ms;
  o["end_ms"] = r.end_ms;
  o["entity_type"] = r.entity_type;
  o["user_confirmed"] = r.user_confirmed;
  return o;
}

// In seconds, allowed at both ends of a segment or word: one that ends at 12.5 still holds t =
// 12.5004, but not 12.502.
constexpr double kTolerance = 0.001;

// Gives the first word whose span holds `t`, otherwise the one whose midpoint is nearest, and null
// only for an empty list. Where two words meet, as 1.0 to 1.4 and 1.4 to 1.9 at t = 1.4, the
// earlier one wins. The pointer leads into `words`, which must outlive it.
const transcript::Word* word_at(const std::vector<transcript::Word>& words, double t) {
  if (words.empty()) return nullptr;
  for (const auto& w : words)
    if (w.start - kTolerance <= t && t <= w.end + kTolerance) return &w;
  // A lone word is the answer however far it lies from `t`.
  if (words.size() == 1) return &words.front();
  const transcript::Word* best = &words.front();
  // Reached when `t` falls between words or outside them all. With words at 1.0 to 1.2 and 2.0 to
  // 2.4 and t = 1.5, the midpoints 1.1 and 2.2 are 0.4 and 0.7 away, so the first is chosen.
  double best_distance = std::abs((best->start + best->end) / 2 - t);
  for (const auto& w : words) {
    double d = std::abs((w.start + w.end) / 2 - t);
    // Strictly less, so the earlier word is kept when two are equally near.
    if (d < best_distance) {
      best = &w;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace

// The numbers are column positions in the SELECT of list_segments; moving a column there without
// moving it here would fill the wrong field. The first column that cannot be read ends the row
// with its error.
Result<SegmentRow> read_segment_row(const db::Stmt& st) {
  SegmentRow s;
  s.id = TRY(st.get<std::int64_t>(0));
  s.job_id = TRY(st.get<std::string>(1));
  s.position = TRY(st.get<std::int64_t>(2));
  s.start_seconds = TRY(st.get<double>(3));
  s.end_seconds = TRY(st.get<double>(4));
  s.speaker_key = TRY(st.get<std::string>(5));
  s.speaker = TRY(st.get<std::string>(6));
  s.text = TRY(st.get<std::string>(7));
  s.edited = TRY(st.get<std::int64_t>(8)) == 1;  // only an exact 1 marks an edit
  s.words_json = TRY(st.get<std::string>(9));
  s.edit_version = TRY(st.get<std::int64_t>(10));
  s.source = TRY(st.get<std::string>(11));
  return s;
}

// The LEFT JOIN keeps segments whose speaker has no row, and COALESCE then shows the key as the
// name. It counts on one speakers row per job and key, since a second would repeat the segment in
// the result.
Result<std::vector<SegmentRow>> list_segments(db::Conn& conn, std::string_view job_id) {
  return query_rows(conn, "list_segments",
                             "SELECT s.id, s.job_id, s.position, s.start_seconds, s.end_seconds, s.speaker_key, "
                             "COALESCE(sp.display_name, s.speaker_key), s.text, s.edited, s.words_json, "
                             "s.edit_version, s.source FROM segments s "
                             "LEFT JOIN speakers sp ON sp.job_id = s.job_id AND sp.speaker_key = s.speaker_key "
                             "WHERE s.job_id = ?1 ORDER BY s.position ASC",
                             job_id, read_segment_row);
}

Result<std::vector<SpeakerRow>> list_speakers(db::Conn& conn, std::string_view job_id) {
  auto read = [](const db::Stmt& st) -> Result<SpeakerRow> {
    // The braces fill the fields in declaration order, so the SELECT below must list its columns
    // as SpeakerRow declares them.
    return SpeakerRow{TRY(st.get<std::string>(0)), TRY(st.get<std::string>(1)), TRY(st.get<std::string>(2)),
                      TRY(st.get<std::optional<std::string>>(3))};
  };
  return query_rows(conn, "list_speakers",
                             "SELECT job_id, speaker_key, display_name, color FROM speakers WHERE job_id = ?1 "
                             "ORDER BY speaker_key ASC",
                             job_id, read);
}

// The counts are grouped in subqueries before the join; joined directly, 3 segments and 2 speakers
// would multiply to 6 rows. A job without child rows gets NULL from the join, which COALESCE turns
// into 0. The preview is NULL for a job that is not done, and also for a done one without
// segments. The job's own columns come first, so the four extras start at kJobColumnCount.
const std::string kListJobsSql = fmt::format(
    "SELECT {},\n"
    "  COALESCE(sc.n, 0), COALESCE(spc.n, 0), COALESCE(rc.n, 0),\n"
    "  CASE WHEN jobs.status = 'done' THEN (\n"
    "    SELECT substr(group_concat(text, ' '), 1, 200) FROM (\n"
    "      SELECT text FROM segments WHERE segments.job_id = jobs.id ORDER BY position LIMIT 3)) END\n"
    "FROM jobs\n"
    "LEFT JOIN (SELECT job_id, COUNT(*) AS n FROM segments GROUP BY job_id) sc ON sc.job_id = jobs.id\n"
    "LEFT JOIN (SELECT job_id, COUNT(*) AS n FROM speakers GROUP BY job_id) spc ON spc.job_id = jobs.id\n"
    "LEFT JOIN (SELECT job_id, COUNT(*) AS n FROM redactions GROUP BY job_id) rc ON rc.job_id = jobs.id\n"
    "WHERE jobs.source_kind != 'app_doc'\n"
    "ORDER BY jobs.created_at DESC",
    job_column_list());

Result<Json> list_jobs_body(const db::DbState& db) {
  // The answer is built in place, member by member without key searches: with ten thousand jobs
  // the JSON work would otherwise rival the query itself.
  return util::runtime::run_blocking("list_jobs", [&]() -> Result<Json> {
    Json items = Json::array();
    auto& list = items.get_ref<Json::array_t&>();
    TRY(db.with([&](db::Conn& conn) -> Status {
      auto st = TRY_CTX(conn.prepare(kListJobsSql), "prepare list_jobs");
      for (;;) {
        auto more = TRY_CTX(st.step(), "query list_jobs");
        if (!more) break;
        auto read = [&](Json& item) -> Status {
          auto& members = object_members(item);
          members.reserve(5);
          members.emplace_back("job", job_to_json(TRY(map_job_row(st))));
          // The four extra columns follow the job's own in the order of kListJobsSql: segments,
          // speakers, redactions, preview.
          members.emplace_back("segment_count", TRY(st.get<std::int64_t>(kJobColumnCount)));
          members.emplace_back("speaker_count", TRY(st.get<std::int64_t>(kJobColumnCount + 1)));
          members.emplace_back("redaction_count", TRY(st.get<std::int64_t>(kJobColumnCount + 2)));
          members.emplace_back("preview_text",
                               json_or_null(TRY(st.get<std::optional<std::string>>(kJobColumnCount + 3))));
          return {};
        };
        // The object is placed in the list first and filled there, which spares a copy. The
        // reference holds only until the next emplace_back, and a half-filled item never gets out
        // because a failed read drops the whole list.
        Json& item = list.emplace_back(Json::object());
        TRY_CTX(read(item), "decode list_jobs row");
      }
      return {};
    }));
    return items;
  });
}


// Runs the same SQL as list_jobs_body and must read the same column positions. It works on the
// caller's connection, so it can share a hold with other reads.
Result<std::vector<JobListItem>> list_job_items(db::Conn& conn) {
  auto st = TRY_CTX(conn.prepare(kListJobsSql), "prepare list_jobs");
  std::vector<JobListItem> out;
  for (;;) {
    auto more = TRY_CTX(st.step(), "query list_jobs");
    if (!more) break;
    // Wrapped in a lambda so that a failure in any column leaves through one place and gets the
    // same "decode list_jobs row" prefix.
    auto read = [&]() -> Result<JobListItem> {
      JobListItem item;
      item.job = TRY(map_job_row(st));
      item.segment_count = TRY(st.get<std::int64_t>(kJobColumnCount));
      item.speaker_count = TRY(st.get<std::int64_t>(kJobColumnCount + 1));
      item.redaction_count = TRY(st.get<std::int64_t>(kJobColumnCount + 2));
      item.preview_text = TRY(st.get<std::optional<std::string>>(kJobColumnCount + 3));
      return item;
    };
    out.push_back(TRY_CTX(read(), "decode list_jobs row"));
  }
  return out;
}

Result<std::optional<JobDetail>> load_job_detail(db::Conn& conn, std::string_view job_id) {
  auto job = TRY(load_job(conn, job_id));
  // An unknown id is an empty result, not an error; get_job_body is what turns it into "job not
  // found".
  if (!job) return std::optional<JobDetail>{};
  JobDetail d;
  d.segments = TRY(list_segments(conn, job_id));
  d.speakers = TRY(list_speakers(conn, job_id));
  d.highlights = TRY(db::list_highlights(conn, job_id));
  d.redactions = TRY(db::list_redactions(conn, job_id));
  // Translations carry no job id in this query, so they are reached through their segments.
  // DISTINCT reduces the many rows of a language to one entry.
  d.available_languages = TRY(query_rows(
      conn, "list_available_languages",
      "SELECT DISTINCT t.target_lang FROM segment_translations t JOIN segments s ON s.id = t.segment_id "
      "WHERE s.job_id = ?1 ORDER BY t.target_lang ASC",
      job_id, [](const db::Stmt& st) { return st.get<std::string>(0); }, "decode lang"));
  d.checked_words = TRY(query_rows(
      conn, "list_checked", "SELECT start_ms, end_ms FROM word_reviews WHERE job_id = ?1 ORDER BY start_ms, end_ms",
      job_id, [](const db::Stmt& st) -> Result<std::pair<std::int64_t, std::int64_t>> {
        return std::pair{TRY(st.get<std::int64_t>(0)), TRY(st.get<std::int64_t>(1))};
      }));
  d.job = std::move(*job);
  return std::optional<JobDetail>(std::move(d));
}

// Tries the local copy first, then the original path, and stops at the first regular file. An
// error from a look is returned at once, so false means that neither path, where one is set, names
// a regular file.
Result<bool> media_available(const Job& job, const util::runtime::CancellationToken& cancel,
                             util::runtime::Deadline deadline) {
  // Other kinds of job are answered without touching the file system.
  if (job.source_kind != "audio") return true;
  for (const auto* candidate : {job.local_copy_path ? &*job.local_copy_path : nullptr, &job.original_path}) {
    // The pointer is null when the job has no local copy; an empty path is passed over in the same
    // way.
    if (!candidate || candidate->empty()) continue;
    if (TRY(util::outside::is_regular_file(*candidate, cancel, deadline))) return true;
  }
  return false;
}

Result<Json> get_job_body(const db::DbState& db, const std::string& job_id,
                          const util::runtime::CancellationToken& cancel, util::runtime::Deadline deadline) {
  // The rows are read in a single hold, so segments, speakers and the other lists belong to the
  // same state of the job.
  auto detail = TRY(util::runtime::run_blocking("get_job", [&] {
    return db.with([&](db::Conn& conn) -> Result<std::optional<JobDetail>> { return load_job_detail(conn, job_id); });
  }));
  // Has to come before the media look, which dereferences `detail`.
  if (!detail) return err(fmt::format("job not found: {}", job_id));
  // Asked once the lock is released: the media may lie on a mount that stopped answering.
  detail->media_available =
      TRY_CTX(media_available(detail->job, cancel, deadline), "get job {}: its media file did not answer", job_id);
  auto& d = *detail;

  // Built member by member in place: a long transcript has thousands of segments, and growing
  // objects key by key copies every member already there.
  Json o = Json::object();
  auto& members = object_members(o);
  // Enough for every member added below, so the vector does not reallocate while `segment_list`
  // and `speaker_list` refer into it.
  members.reserve(9);
  // The job is moved from here on; the media look above was its last reader.
  members.emplace_back("job", job_to_json(std::move(d.job)));
  Json& segment_list = members.emplace_back("segments", Json::array()).second;
  auto& segment_items = segment_list.get_ref<Json::array_t&>();
  segment_items.reserve(d.segments.size());
  for (auto& s : d.segments) append_segment_json(std::move(s), segment_items.emplace_back(Json::object()));
  Json& speaker_list = members.emplace_back("speakers", Json::array()).second;
  for (auto& s : d.speakers) {
    Json& sp = speaker_list.get_ref<Json::array_t&>().emplace_back(Json::object());
    auto& m = object_members(sp);
    m.reserve(4);
    m.emplace_back("job_id", std::move(s.job_id));
    m.emplace_back("speaker_key", std::move(s.speaker_key));
    m.emplace_back("display_name", std::move(s.display_name));
    m.emplace_back("color", json_or_null(s.color));
  }
  Json highlights = Json::array();
  for (const auto& h : d.highlights) highlights.push_back(highlight_json(h));
  members.emplace_back("highlights", std::move(highlights));
  Json redactions = Json::array();
  for (const auto& r : d.redactions) redactions.push_back(redaction_json(r));
  members.emplace_back("redactions", std::move(redactions));
  members.emplace_back("available_languages", array_of(std::move(d.available_languages)));
  members.emplace_back("media_available", d.media_available);
  Json checked = Json::array();
  // Each pair becomes a two-element array, so (1200, 1450) goes out as [1200,1450].
  for (const auto& [a, b] : d.checked_words) checked.push_back(Json::array({a, b}));
  members.emplace_back("checked_words", std::move(checked));
  return o;
}

namespace {
// Both members are declared required, so neither falls back to the default in the struct.
constexpr auto kGetWordAtFields =
    util::json::fields<GetWordAtRequest>("struct GetWordAtRequest",
                                         util::json::required("job_id", &GetWordAtRequest::job_id),
                                         util::json::required("t_seconds", &GetWordAtRequest::t_seconds));
}  // namespace

Status decode_json(const util::json::Value& v, GetWordAtRequest& out) {
  return util::json::decode_fields(v, out, kGetWordAtFields);
}

// Loads all the job's segments and scans them in position order. An unknown job has no segments,
// so it gets the all-null answer and no error.
Result<Json> get_word_at(const db::DbState& db, const GetWordAtRequest& request) {
  return util::runtime::run_blocking("get_word_at", [&] {
    return db.with([&](db::Conn& conn) -> Result<Json> {
      const auto segments = TRY(list_segments(conn, request.job_id));
      const double t = request.t_seconds;
      Json o = Json::object();
      // Setting all five keys to null first means they are present in the same order whether or
      // not a segment is found.
      o["word"] = nullptr;
      o["segment_id"] = nullptr;
      o["segment_start_s"] = nullptr;
      o["segment_end_s"] = nullptr;
      o["speaker_key"] = nullptr;
      for (const auto& s : segments) {
        // Written as a negated range test so that a NaN time matches no segment. Where two
        // segments touch, the one with the lower position wins.
        if (!(s.start_seconds - kTolerance <= t && t <= s.end_seconds + kTolerance)) continue;
        const auto words = transcript::parse_word_array(s.words_json);
        // With no parsed words `word` stays null, while the segment's members below are still
        // filled in.
        if (const transcript::Word* w = word_at(words, t)) {
          Json word = Json::object();
          word["word"] = w->word;
          word["start"] = w->start;
          word["end"] = w->end;
          word["confidence"] = json_or_null(w->confidence);
          o["word"] = std::move(word);
        }
        o["segment_id"] = s.id;
        o["segment_start_s"] = s.start_seconds;
        o["segment_end_s"] = s.end_seconds;
        o["speaker_key"] = s.speaker_key;
        break;
      }
      return o;
    });
  });
}

}  // namespace talvora_offline_lib::jobs
