/*
 * Reads, writes and serialises rows of `jobs`. The column table in the header drives both halves
 * of a read: job_column_list() builds the SELECT list from it and map_job_row() walks it in the
 * same order, so names and positions stay in step. The JSON form does not use that table; its keys
 * are written out by hand. The operations that run SQL do their work in one statement on the
 * caller's connection and hand failures back with the operation's name in front.
 */
#include "jobs/job.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/time.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::jobs {
namespace {

using Json = nlohmann::ordered_json;

// Column readers. Texts must be valid UTF-8 on top of the storage-class check the statement does.
Status read(const db::Stmt& st, int col, std::string& out) {
  out = TRY(st.get<std::string>(col));
  if (!util::is_valid_utf8(out)) return err(fmt::format("column {} (`{}`): invalid UTF-8", col, st.column_name(col)));
  return {};
}

// SQL NULL clears `out`, so a value left from an earlier read cannot survive.
Status read(const db::Stmt& st, int col, std::optional<std::string>& out) {
  if (st.is_null(col)) {
    out.reset();
    return {};
  }
  std::string text;
  // Resolves to the plain string overload, so a present text gets the same UTF-8 check.
  TRY(read(st, col, text));
  out = std::move(text);
  return {};
}

Status read(const db::Stmt& st, int col, std::optional<double>& out) {
  out = TRY(st.get<std::optional<double>>(col));
  return {};
}

Status read(const db::Stmt& st, int col, std::int64_t& out) {
  out = TRY(st.get<std::int64_t>(col));
  return {};
}

Status read(const db::Stmt& st, int col, std::optional<std::int64_t>& out) {
  out = TRY(st.get<std::optional<std::int64_t>>(col));
  return {};
}

// Stored 0/1; anything but exactly 1 reads as false.
Status read(const db::Stmt& st, int col, bool& out) {
  out = TRY(st.get<std::int64_t>(col)) == 1;
  return {};
}

}  // namespace

// Built once, on the first call; the reference stays valid because the string is static. The text
// begins "id, name, original_path".
const std::string& job_column_list() {
  static const std::string list = [] {
    std::string out;
    for_each_job_column([&](const auto& column) {
      if (!out.empty()) out += ", ";
      out += column.name;
    });
    return out;
  }();
  return list;
}

Result<Job> map_job_row(const db::Stmt& st) {
  Job j;
  Status status;
  int c = 0;
  for_each_job_column([&](const auto& column) {
    // The field's type picks the `read` overload. The walk cannot break off early, so after a
    // failure the remaining columns are visited but not read, which keeps the first error.
    if (status) status = read(st, c, j.*column.field);
    // Counts positions in the SELECT list, not fields of Job: `detected_language` is the 7th field
    // but is read at position 45.
    ++c;
  });
  if (!status) return std::unexpected(std::move(status).error());
  return j;
}

namespace {

// Appends members without the by-key search of operator[]: the keys are distinct by construction,
// and the library list builds ten thousand of these objects per call.
class ObjectBuilder {
 public:
  // Reserving up front matters because the keys are const and would be copied, not moved, whenever
  // the vector grew.
  explicit ObjectBuilder(std::size_t size) : json_(Json::object()) {
    members().reserve(size);
  }
  template <typename T>
  void add(const char* key, T&& value) {
    members().emplace_back(key, Json(std::forward<T>(value)));
  }
  // An absent value still adds its key, with null, so the set of keys is the same for every job.
  template <typename T>
  void add_opt(const char* key, std::optional<T>&& value) {
    if (value) add(key, std::move(*value));
    else add(key, nullptr);
  }
  // Empties the builder, so it must be the last call on it.
  Json take() { return std::move(json_); }

 private:
  using Members = std::vector<std::pair<const std::string, Json>>;
  // nlohmann's ordered_map derives from this vector type, so the cast goes to its base. get_ref
  // throws unless the value is an object, which the constructor ensures.
  Members& members() { return static_cast<Members&>(json_.get_ref<Json::object_t&>()); }
  Json json_;
};

}  // namespace

Json job_to_json(Job&& j) {
  // One slot for each `add` below. A new column needs its own line here as well as an entry in
  // kJobRowColumns, placed where the key should appear in the output.
  ObjectBuilder o(48);
  o.add("id", std::move(j.id));
  o.add("name", std::move(j.name));
  o.add("original_path", std::move(j.original_path));
  o.add_opt("local_copy_path", std::move(j.local_copy_path));
  o.add_opt("duration_seconds", std::move(j.duration_seconds));
  o.add("language", std::move(j.language));
  o.add_opt("detected_language", std::move(j.detected_language));
  o.add("diarization_enabled", j.diarization_enabled);
  o.add("max_speakers", j.max_speakers);
  o.add("model_id", std::move(j.model_id));
  o.add_opt("hotwords_json", std::move(j.hotwords_json));
  o.add_opt("power_profile", std::move(j.power_profile));
  o.add("status", std::move(j.status));
  o.add_opt("stage", std::move(j.stage));
  o.add_opt("progress_pct", std::move(j.progress_pct));
  o.add_opt("error_code", std::move(j.error_code));
  o.add_opt("error_message", std::move(j.error_message));
  o.add("created_at", j.created_at);
  o.add("updated_at", j.updated_at);
  o.add_opt("finished_at", std::move(j.finished_at));
  o.add_opt("txt_path", std::move(j.txt_path));
  o.add_opt("docx_path", std::move(j.docx_path));
  o.add_opt("srt_path", std::move(j.srt_path));
  o.add_opt("vtt_path", std::move(j.vtt_path));
  o.add_opt("pipeline_profile_json", std::move(j.pipeline_profile_json));
  o.add("metadata_json", std::move(j.metadata_json));
  o.add_opt("summary_text", std::move(j.summary_text));
  o.add_opt("summary_generated_at", std::move(j.summary_generated_at));
  o.add_opt("folder_id", std::move(j.folder_id));
  o.add("source_kind", std::move(j.source_kind));
  o.add_opt("source_format", std::move(j.source_format));
  o.add_opt("redacted_export_path", std::move(j.redacted_export_path));
  o.add_opt("redacted_export_at", std::move(j.redacted_export_at));
  o.add_opt("redaction_scanned_at", std::move(j.redaction_scanned_at));
  o.add("media_kind", std::move(j.media_kind));
  o.add("origin", std::move(j.origin));
  o.add_opt("enhanced_notes_md", std::move(j.enhanced_notes_md));
  o.add_opt("enhanced_notes_generated_at", std::move(j.enhanced_notes_generated_at));
  o.add_opt("transcript_digest_md", std::move(j.transcript_digest_md));
  o.add_opt("transcript_digest_hash", std::move(j.transcript_digest_hash));
  o.add_opt("timecode_offset_seconds", std::move(j.timecode_offset_seconds));
  o.add("timecode_offset_enabled", j.timecode_offset_enabled);
  o.add_opt("timecode_frame_rate", std::move(j.timecode_frame_rate));
  o.add("timecode_drop_frame", j.timecode_drop_frame);
  o.add_opt("timecode_source", std::move(j.timecode_source));
  o.add("paragraph_style", std::move(j.paragraph_style));
  o.add_opt("enhanced_notes_by", std::move(j.enhanced_notes_by));
  o.add_opt("follow_up", std::move(j.follow_up));
  return o.take();
}

// Copies the whole record first, so the caller's job keeps its texts.
Json job_to_json(const Job& j) { return job_to_json(Job(j)); }

Result<std::optional<Job>> load_job(db::Conn& conn, std::string_view job_id) {
  static const std::string sql = fmt::format("SELECT {} FROM jobs WHERE id = ?1", job_column_list());
  // Running the steps in a lambda gives every failure in them one exit, where the context is added
  // once.
  auto run = [&]() -> Result<std::optional<Job>> {
    auto st = TRY(conn.prepare(sql));
    TRY(st.bind(1, job_id));
    // No row is a success with an empty optional, distinct from an error.
    if (!TRY(st.step())) return std::optional<Job>{};
    return std::optional<Job>(TRY(map_job_row(st)));
  };
  return TRY_CTX(run(), "get job {}", job_id);
}

Status insert_job(db::Conn& conn, const NewJob& j) {
  // ?10 fills both `created_at` and `updated_at`, so a new row starts with the two equal. Status
  // and metadata are literals and take no parameter.
  constexpr std::string_view sql =
      "INSERT INTO jobs (id, name, original_path, local_copy_path, language, diarization_enabled, max_speakers, "
      "model_id, hotwords_json, status, created_at, updated_at, metadata_json, folder_id, source_kind, source_format, "
      "media_kind, origin) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'queued', ?10, ?10, '{}', ?11, ?12, ?13, ?14, ?15)";
  auto run = [&]() -> Status {
    auto st = TRY(conn.prepare(sql));
    // Bound by position: the 15 arguments must follow ?1 to ?15, with the current time tenth.
    TRY(st.bind_all(j.id, j.name, j.original_path, j.local_copy_path, j.language, j.diarization_enabled,
                    j.max_speakers, j.model_id, j.hotwords_json, util::now_ms(), j.folder_id, j.source_kind,
                    j.source_format, j.media_kind, j.origin));
    TRY(st.exec());
    return {};
  };
  TRY_CTX(run(), "insert job {}", j.id);
  return {};
}

Result<std::optional<std::string>> job_id_for_path(db::Conn& conn, std::string_view path) {
  auto run = [&]() -> Result<std::optional<std::string>> {
    // One parameter serves both comparisons. With matches created at 100 and 200, the one from 100
    // is returned; a NULL local copy path never matches.
    auto st = TRY(conn.prepare(
        "SELECT id FROM jobs WHERE original_path = ?1 OR local_copy_path = ?1 ORDER BY created_at ASC LIMIT 1"));
    TRY(st.bind(1, path));
    if (!TRY(st.step())) return std::optional<std::string>{};
    return std::optional<std::string>(TRY(st.get<std::string>(0)));
  };
  return TRY_CTX(run(), "job_id_for_path");
}

Status set_follow_up(db::Conn& conn, std::string_view job_id, const std::optional<std::string>& value) {
  // An UPDATE that matches no row is not an SQL error, and no check for that is made here.
  TRY_CTX(conn.execute("UPDATE jobs SET follow_up = ?2 WHERE id = ?1", job_id, value), "set follow-up {}", job_id);
  return {};
}

}  // namespace talvora_offline_lib::jobs
