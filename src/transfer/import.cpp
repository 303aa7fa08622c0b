/*
 * Turns a bundle archive into projects of the library. import_bundle opens the bundle, picks the
 * wanted manifest entries, holds their volume against the row, size and disk limits, then runs
 * import_project for one entry after another and turns a failure into an error result.
 * import_project settles the library id by the conflict policy, parses the project record,
 * restores the media into a temporary file, and hands change_job_media a callback that publishes
 * that file and writes the rows in one transaction. One TransferProgress carries the counts and
 * the cancellation through all of it.
 */
#include "transfer/import.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include "db/db_state.hpp"
#include "db/redactions.hpp"
#include "db/tx.hpp"
#include "jobs/job.hpp"
#include "jobs/manage.hpp"
#include "jobs/media_use.hpp"
#include "jobs/project_columns.hpp"
#include "library/folders.hpp"
#include "transfer/commands.hpp"
#include "transfer/files.hpp"
#include "transfer/import_fields.hpp"
#include "transfer/store/reads.hpp"
#include "util/file_name.hpp"
#include "util/log.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"
#include "vocabulary/store.hpp"

namespace talvora_offline_lib::transfer {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using bundle::ManifestEntry;
using bundle::ProjectBundle;

namespace {
constexpr std::array<std::string_view, 3> kPolicyNames{"copy", "replace", "skip"};
constexpr std::string_view kSkippedText = "a project with this ID is already in the library";
}  // namespace

Status decode_json(const json::Value& v, ConflictPolicy& out) {
  return json::decode_enum(v, out, kPolicyNames, "enum ConflictPolicy");
}

Status decode_json(const json::Value& v, ImportRequest& out) {
  json::RecordReader r(v, "struct ImportOstrelRequest",
                       {"path", "job_ids", "target_folder_id", "conflict_policy", "keep_folder_structure", "include_media"});
  // Filled apart from `out`, which is assigned after the last check, so a failed decode leaves the
  // caller's request as it was.
  ImportRequest q;
  TRY(r.required("path", q.path));
  TRY(r.optional("job_ids", q.job_ids));
  TRY(r.optional("target_folder_id", q.target_folder_id));
  TRY(r.defaulted("conflict_policy", q.conflict_policy));
  TRY(r.defaulted("keep_folder_structure", q.keep_folder_structure));
  TRY(r.defaulted("include_media", q.include_media));
  TRY(r.finish());
  out = std::move(q);
  return {};
}

Json to_json(const ImportResult& r) {
  Json j = Json::object();
  j["source_job_id"] = r.source_job_id;
  // An absent job id or error is written as null, not left out, so each result has the same six
  // keys.
  j["job_id"] = r.job_id ? Json(*r.job_id) : Json(nullptr);
  j["name"] = r.name;
  j["status"] = r.status;
  j["media_restored"] = r.media_restored;
  j["error"] = r.error ? Json(*r.error) : Json(nullptr);
  return j;
}

// Decides where a redaction goes in the imported segment. Offsets that still cut out the covered
// text are kept; otherwise the text is searched for, and its place is taken if it occurs exactly
// once. In "Call Anna now" with offsets 0 to 4 and covered text "Anna", the slice is "Call", the
// search finds 5, and the result is 5 to 9.
PlacedRedaction place_imported_redaction(const bundle::BundleRedaction& r, const bundle::BundleSegment& segment) {
  const auto at_offsets = db::utf16_slice(segment.text, r.start_char, r.end_char);
  // With no covered text to compare, the offsets are trusted to frame the redacted words just
  // while the segment is unedited, and the slice is then recorded as covered. After an edit they
  // may frame other words, so none is recorded.
  if (!r.covered_text) {
    if (!segment.edited && at_offsets) return {r.start_char, r.end_char, std::string(*at_offsets)};
    return {r.start_char, r.end_char, std::nullopt};
  }
  if (at_offsets && *at_offsets == *r.covered_text) return {r.start_char, r.end_char, r.covered_text};
  const std::string& covered = *r.covered_text;
  const std::size_t first = covered.empty() ? std::string::npos : segment.text.find(covered);
  // The second search starts one byte after the first match, so overlapping matches count too:
  // "ana" in "banana" is found at 1 and again at 3, which makes the place ambiguous.
  if (first != std::string::npos && segment.text.find(covered, first + 1) == std::string::npos) {
    // find gives a byte position, while the stored offsets count UTF-16 units, so the units before
    // the match are counted. In "né Anna" the name begins at byte 4 but at offset 3. The slice
    // below confirms the result before it is used.
    const auto start = util::utf16_length(std::string_view(segment.text).substr(0, first));
    const auto end = start + util::utf16_length(covered);
    if (db::utf16_slice(segment.text, start, end) == std::optional<std::string_view>(covered))
      return {start, end, covered};
  }
  // With no match or several, the bundle's own offsets and covered text are passed on unchanged
  // instead of picking a place.
  return {r.start_char, r.end_char, r.covered_text};
}

Result<bool> job_exists(db::Conn& conn, const std::string& job_id) {
  // The inner lambda collects the failures of prepare, bind and step, so that one TRY_CTX can name
  // the job for each of them. The same shape recurs in the look-ups and inserts below.
  auto found = [&]() -> Result<bool> {
    auto st = TRY(conn.prepare("SELECT 1 FROM jobs WHERE id = ?1"));
    TRY(st.bind_all(job_id));
    return TRY(st.step());
  }();
  return TRY_CTX(found, "check job {}", job_id);
}

// Walks the names from the root down, reusing a folder that exists under the current parent and
// creating one that does not. With "work" already at the root, the names "Work", " ", "Notes"
// reuse it, skip the blank and create "Notes" inside it. The answer is the innermost folder's id,
// or none when no name is left. Call it inside a transaction: folders created before a later
// failure would otherwise stay.
Result<std::optional<std::string>> resolve_folder_path(db::Conn& conn, const std::vector<std::string>& names) {
  std::optional<std::string> parent;
  for (const auto& raw : names) {
    const std::string name(util::text::trim(raw));
    if (name.empty()) continue;
    auto look_up = [&]() -> Result<std::optional<std::string>> {
      // In SQL a comparison with NULL is not true, so folders at the root need their own query
      // with IS NULL. NOCASE folds ASCII letters only: "Work" matches "work", but "Été" does not
      // match "été".
      auto st = parent ? TRY(conn.prepare("SELECT id FROM folders WHERE parent_id = ?1 AND name = ?2 COLLATE NOCASE"))
                       : TRY(conn.prepare("SELECT id FROM folders WHERE parent_id IS NULL AND name = ?1 COLLATE NOCASE"));
      if (parent) {
        TRY(st.bind_all(*parent, name));
      } else {
        TRY(st.bind_all(name));
      }
      if (!TRY(st.step())) return std::nullopt;
      return TRY(st.get<std::string>(0));
    };
    std::optional<std::string> found = TRY_CTX(look_up(), "look up folder {}", name);
    if (found) {
      parent = std::move(found);
      continue;
    }
    auto folder = TRY(library::insert_folder(conn, name, parent));
    parent = folder.id;
  }
  return parent;
}

namespace {
// Bytes kept free beyond the media and a twentieth of it. Media of 100,000,000 bytes asks for
// 100,000,000 + 5,000,000 + 8,388,608 = 113,388,608 bytes.
constexpr std::uint64_t kMediaRoomMargin = 8'388'608;

// The sizes come from the bundle and may lie near the top of the range, where a wrapped sum would
// look small and pass a room check. The test subtracts from the maximum first, so it cannot
// overflow itself.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
}  // namespace

// Copies one project's media into a temporary file in `job_dir` and returns that file with the
// path it is meant to take; import_project publishes it later. The checks of room, entry, method
// and sizes come before the folder is created, so a refusal there leaves nothing on disk.
Result<RestoredMedia> restore_media(const util::ZipReader& archive, const ManifestEntry& entry, const fs::path& job_dir,
                                    TransferProgress& progress) {
  if (!entry.media) return err(fmt::format("project {} carries no media", entry.job_id));
  if (!bundle::is_safe_job_id(entry.job_id)) return err(fmt::format("bundle contains an unsafe job id: {}", entry.job_id));
  const bundle::MediaEntry& media = *entry.media;
  // The cleaned name serves both the archive look-up and the file on disk, so the media is found
  // only if its entry is stored under the cleaned form.
  const std::string media_name = util::sanitize_file_name(media.file_name);
  const std::string entry_name = bundle::media_entry_name(entry.job_id, media_name);
  // Room for the whole file before a byte is written, with the margin an export keeps.
  const std::uint64_t needed = saturating_add(saturating_add(media.bytes, media.bytes / 20), kMediaRoomMargin);
  // When the free space cannot be learned the copy goes ahead, and a full disk then shows as a
  // failed write.
  if (const auto free = destination_free_space(job_dir); free && *free < needed) {
    return err(fmt::format("not enough room in the library for the media of \"{}\" — it needs about {} but only {} is "
                           "free. Free some space, or import without source files.",
                           entry.name, format_size(needed), format_size(*free)));
  }

  const auto index = TRY_CTX(archive.locate(entry_name), "bundle is missing {}", entry_name);
  // Our bundles store media as it is: a compressed entry, or one whose sizes are not the declared
  // ones, did not come from an export and could inflate to far more than its archive holds.
  const util::ZipEntryInfo info = TRY_CTX(archive.entry(index), "read {}", entry_name);
  // Method 0 is the ZIP format's code for an entry stored without compression.
  if (info.method != 0) {
    return err(fmt::format("media for \"{}\" is compressed inside the bundle, which an export never does. Re-copy the "
                           "bundle and try again.",
                           entry.name));
  }
  // For a stored entry both sizes must equal the declared one. The message gives whichever of the
  // two differs, the full size first.
  if (info.size != media.bytes || info.compressed_size != media.bytes) {
    return err(fmt::format("media for \"{}\" is {} bytes in the bundle, not the {} bytes its manifest declares. "
                           "Re-copy the bundle and try again.",
                           entry.name, info.size != media.bytes ? info.size : info.compressed_size, media.bytes));
  }
  std::error_code ec;
  fs::create_directories(job_dir, ec);
  if (ec) return err(fmt::format("mkdir {}: {}", job_dir.string(), ec.message()));
  auto stream = TRY_CTX(archive.open(index), "bundle is missing {}", entry_name);
  // The temporary file is made in the folder of the final path, so a rename can put it in place
  // without crossing volumes.
  RestoredMedia out{TRY(util::TempFile::create(job_dir, media_name)), job_dir / media_name};
  const int fd = out.partial.fd();
  const fs::path& partial_path = out.partial.path();

  // Fed while the chunks are copied, so the checksum needs no second pass over a large file.
  util::Sha256 hash;
  // Stays at or below media.bytes, because each chunk is checked before it is counted; that keeps
  // media.bytes - copied from wrapping. With 10 bytes declared and 8 copied, a chunk of 3 is
  // refused since 3 > 2.
  std::uint64_t copied = 0;
  std::string buffer(bundle::kMediaChunkBytes, '\0');
  for (;;) {
    const auto n = TRY_CTX(stream.read(buffer.data(), buffer.size()), "read {}", entry_name);
    if (n == 0) break;
    // Never more than the manifest declares: an entry that goes on is damaged or crafted.
    if (n > media.bytes - copied) {
      return err(fmt::format("media for \"{}\" is longer than the bundle declares ({} bytes). Re-copy the bundle and "
                             "try again.",
                             entry.name, media.bytes));
    }
    copied += n;
    const std::string_view chunk(buffer.data(), n);
    hash.update(chunk);
    // write may take fewer bytes than it was given, so the loop goes on from `done` until the
    // chunk is out. A call interrupted by a signal wrote nothing and is repeated for the same
    // range.
    for (std::size_t done = 0; done < chunk.size();) {
      const ssize_t w = ::write(fd, chunk.data() + done, chunk.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return err(fmt::format("write {}: {}", partial_path.string(), errno_text(errno)));
      }
      done += static_cast<std::size_t>(w);
    }
    progress.add_bytes(n);
    progress.emit();
    // Looked at after each chunk, so a cancel takes effect in the middle of a large file. The
    // result travels up as an error; import_bundle tells it from a real failure by
    // progress.stopped.
    if (progress.cancelled()) return progress.stop();
  }
  // The flush comes before the caller gives the file its final name, so that name does not stand
  // for data still waiting to reach the disk.
  if (const int e = sync_file(fd, partial_path); e != 0) {
    return err(fmt::format("flush {}: {}", partial_path.string(), errno_text(e)));
  }
  const std::string digest = hash.finish_hex();
  // A manifest entry without a checksum skips this comparison. Otherwise the strings must match
  // exactly, so the declared digest has to be written the way finish_hex writes it.
  if (!media.sha256.empty() && media.sha256 != digest) {
    return err(fmt::format(
        "media for \"{}\" is corrupt — checksum mismatch (expected {}, got {}). Re-copy the bundle and try again.",
        entry.name, media.sha256, digest));
  }
  return out;
}

namespace {

// The job's metadata with `imported_from` set; keys sorted, compact.
std::string merged_metadata(const std::string& metadata_json, const std::string& bundle_name,
                            const std::string& original_path, std::int64_t now) {
  // Metadata that does not parse, or is not an object, is dropped for an empty object so that
  // `imported_from` can be set. An `imported_from` left by an earlier import is overwritten: the
  // metadata tells of the latest bundle alone.
  Json merged = Json::object();
  if (auto parsed = json::parse_to_json(metadata_json); parsed && parsed->is_object()) merged = std::move(*parsed);
  Json from = Json::object();
  from["bundle"] = bundle_name;
  from["imported_at_epoch_ms"] = now;
  from["original_path"] = original_path;
  merged["imported_from"] = std::move(from);
  return json::to_sorted_compact(merged);
}

// "typo" and "typo_correction" both mean the typo kind. An unknown word gives none, and
// write_project_rows then leaves that term out instead of failing the project.
std::optional<vocabulary::VocabularyKind> import_kind(std::string_view kind) {
  if (kind == "typo") return vocabulary::VocabularyKind::typo_correction;
  if (kind == "proper_noun") return vocabulary::VocabularyKind::proper_noun;
  if (kind == "jargon") return vocabulary::VocabularyKind::jargon;
  if (kind == "acronym") return vocabulary::VocabularyKind::acronym;
  if (kind == "typo_correction") return vocabulary::VocabularyKind::typo_correction;
  return std::nullopt;
}

// The job's own three columns, then the project columns.
const std::string& job_insert_sql() {
  // Built on first use and kept. Parameters 1 to 3 are the id, the local copy path and the folder,
  // so the project columns begin at ?4, the index write_project_rows gives bind_project_columns.
  // With two project columns the list would run from ?1 to ?5. Adding a column of the job's own
  // means changing the 3 here and the 4 there together.
  static const std::string sql = [] {
    std::string values;
    for (std::size_t i = 1; i <= 3 + jobs::kProjectColumnCount; ++i) values += fmt::format("{}?{}", i == 1 ? "" : ", ", i);
    return fmt::format("INSERT INTO jobs ( id, local_copy_path, folder_id, {} ) VALUES ( {} )",
                       jobs::project_column_list(), values);
  }();
  return sql;
}

std::string or_default(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// Carries the old paths out of the transaction: once the former row is deleted they can no longer
// be read, and import_project's callback has to hand them to change_job_media.
struct WriteOutcome {
  // The replaced job's media paths (empty when nothing was replaced).
  std::string former_original;
  std::optional<std::string> former_local_copy;
};

// Everything of one project in one transaction, folders included: a failure leaves the library as
// it was.
Result<WriteOutcome> write_project_rows(db::Conn& c, const ProjectBundle& p, const std::string& library_id,
                                        bool replace_mode, const ImportOptions& options, const std::string& bundle_name,
                                        const std::optional<fs::path>& media_path) {
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // change the job between the status check and the delete below.
  auto tx = TRY_CTX(db::Tx::begin(c, db::TxKind::immediate), "begin import tx");
  WriteOutcome outcome;

  // The two options give these cases. Without a target folder the bundle's path is resolved from
  // the root, or the project gets no folder if the path is empty or not kept. With a target and a
  // path, the target's own names go in front: target "Work/Notes" and path "Interviews" resolve
  // "Work/Notes/Interviews". With a target alone, its id is used as it is.
  std::vector<std::string> names = options.keep_folder_structure ? p.folder_path : std::vector<std::string>{};
  std::optional<std::string> folder;
  if (!options.target_folder_id) {
    folder = TRY(resolve_folder_path(c, names));
  } else if (!names.empty()) {
    std::vector<std::string> full = TRY(store::folder_path_names(c, options.target_folder_id));
    full.insert(full.end(), names.begin(), names.end());
    folder = TRY(resolve_folder_path(c, full));
  } else {
    folder = options.target_folder_id;
  }

  if (replace_mode) {
    // A job the worker holds (or is about to take) is not pulled from under it.
    auto read_status = [&]() -> Result<std::optional<std::string>> {
      auto st = TRY(c.prepare("SELECT status FROM jobs WHERE id = ?1"));
      TRY(st.bind_all(library_id));
      if (!TRY(st.step())) return std::nullopt;
      return TRY(st.get<std::string>(0));
    };
    const auto status = TRY_CTX(read_status(), "check job {}", library_id);
    if (status && (*status == "queued" || *status == "running")) {
      return err(fmt::format("{} is being transcribed — wait until it has finished or cancel it, then import the "
                             "bundle again",
                             p.job.name));
    }
    // Read before the delete, which takes away the row that holds these paths.
    if (auto former = TRY(jobs::load_job(c, library_id))) {
      outcome.former_original = former->original_path;
      outcome.former_local_copy = former->local_copy_path;
    }
    // The insert below uses the same id, so the former job has to be gone first.
    TRY(jobs::delete_job(c, library_id));
  }

  // One reading of the clock, in milliseconds, serves all rows of the project, so their times
  // agree.
  const std::int64_t now = util::now_ms();
  const bundle::BundleJob& j = p.job;
  // Only media restored from this bundle becomes the job's media; the path the bundle names is
  // kept in the metadata alone, so a bundle can never point a job at a file of this computer. A
  // bundle that brings none leaves the replaced job's media with the job.
  std::string media_text = media_path ? media_path->string() : outcome.former_original;
  // Restored media is named in both columns. Without it a replaced job keeps both of its former
  // values, while a new job gets an empty original path and no local copy.
  std::optional<std::string> local_copy =
      media_path ? std::optional<std::string>(media_text) : outcome.former_local_copy;
  {
    // The project columns as the bundle gives them, but for what this library decides itself.
    jobs::Job row = j;
    row.original_path = media_text;
    // The state recorded in the bundle is not taken over: a stored "queued" or "running" would
    // make a later replace of this job refuse above.
    row.status = "done";
    row.updated_at = now;
    // The original path is taken from `j`, because the one in `row` has just been overwritten with
    // the library's own.
    row.metadata_json = merged_metadata(j.metadata_json, bundle_name, j.original_path, now);
    // An empty string counts as not given and gets the default; any other value is stored as the
    // bundle has it.
    row.source_kind = or_default(j.source_kind, "audio");
    row.media_kind = or_default(j.media_kind, "audio");
    row.origin = or_default(j.origin, "batch");
    row.paragraph_style = or_default(j.paragraph_style, "balanced");
    auto inserted = [&]() -> Status {
      auto s = TRY(c.prepare(job_insert_sql()));
      TRY(s.bind_all(library_id, local_copy, folder));
      TRY(jobs::bind_project_columns(s, 4, row));
      TRY(s.exec());
      return {};
    }();
    TRY_CTX(inserted, "insert job {}", library_id);
  }

  {
    auto st =
        TRY_CTX(c.prepare("INSERT INTO speakers (job_id, speaker_key, display_name, color) VALUES (?1, ?2, ?3, ?4)"),
                "prepare speaker insert");
    for (const auto& s : p.speakers) {
      auto done = [&]() -> Status {
        TRY(st.bind_all(library_id, s.speaker_key, s.display_name, s.color));
        TRY(st.exec());
        return {};
      }();
      TRY_CTX(done, "insert speaker {}", s.speaker_key);
    }
  }

  // From the bundle's segment ids to the ids this database gives out. Highlights, redactions,
  // translations and document chunks refer to segments by the bundle's id: if segment 12 is stored
  // as row 8051, a highlight on 12 is written with 8051. The segments therefore have to go in
  // before those rows. If an id occurs twice, the later segment wins.
  std::map<std::int64_t, std::int64_t> segment_ids;
  {
    auto st = TRY_CTX(c.prepare("INSERT INTO segments ( job_id, position, start_seconds, end_seconds, speaker_key, "
                                "text, words_json, edited, "
                                "edit_version, source ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"),
                      "prepare segment insert");
    for (const auto& s : p.segments) {
      auto done = [&]() -> Status {
        // An empty word list is stored as "[]", so the column holds valid JSON.
        TRY(st.bind_all(library_id, s.position, s.start_seconds, s.end_seconds, s.speaker_key, s.text,
                        s.words_json.empty() ? std::string("[]") : s.words_json, static_cast<std::int64_t>(s.edited),
                        s.edit_version, s.source));
        TRY(st.exec());
        return {};
      }();
      TRY_CTX(done, "insert segment {}", s.position);
      // Has to be read right after the insert, since the next insert on this connection changes
      // it.
      segment_ids[s.id] = c.last_insert_rowid();
    }
  }
  // Gives none for an id that no segment of the bundle has. The loops below then skip the row, so
  // a dangling reference neither fails the import nor lands on another segment.
  auto mapped = [&](std::int64_t id) -> std::optional<std::int64_t> {
    auto it = segment_ids.find(id);
    if (it == segment_ids.end()) return std::nullopt;
    return it->second;
  };

  {
    auto st = TRY_CTX(c.prepare("INSERT INTO highlights (job_id, segment_id, start_char, end_char, color, note, "
                                "created_at) VALUES (?1, ?2, "
                                "?3, ?4, ?5, ?6, ?7)"),
                      "prepare highlight insert");
    for (const auto& h : p.highlights) {
      const auto seg = mapped(h.segment_id);
      if (!seg) continue;
      auto done = [&]() -> Status {
        // A created_at of 0 counts as not given. Highlights fall back to whole seconds, so 90,500
        // ms becomes 90; the translations below fall back to milliseconds.
        TRY(st.bind_all(library_id, *seg, h.start_char, h.end_char, h.color, h.note,
                        h.created_at == 0 ? now / 1000 : h.created_at));
        TRY(st.exec());
        return {};
      }();
      TRY_CTX(done, "insert highlight");
    }
  }
  {
    auto st = TRY_CTX(
        c.prepare("INSERT INTO redactions (job_id, segment_id, start_char, end_char, start_ms, end_ms, entity_type, "
                  "user_confirmed, covered_text) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"),
        "prepare redaction insert");
    // The placement needs the segment's text as well as its new id. insert_or_assign keeps the
    // last of two equal ids, as `segment_ids` does, so the offsets are worked out on the text of
    // the very row the redaction is attached to.
    std::map<std::int64_t, const bundle::BundleSegment*> segment_of;
    for (const auto& s : p.segments) segment_of.insert_or_assign(s.id, &s);
    for (const auto& r : p.redactions) {
      const auto seg = mapped(r.segment_id);
      if (!seg) continue;
      const auto found = segment_of.find(r.segment_id);
      if (found == segment_of.end()) continue;
      // Placing may change the character range and the covered text; the times in milliseconds go
      // in as the bundle gives them.
      const PlacedRedaction placed = place_imported_redaction(r, *found->second);
      auto done = [&]() -> Status {
        TRY(st.bind_all(library_id, *seg, placed.start_char, placed.end_char, r.start_ms, r.end_ms, r.entity_type,
                        static_cast<std::int64_t>(r.user_confirmed), placed.covered_text));
        TRY(st.exec());
        return {};
      }();
      TRY_CTX(done, "insert redaction");
    }
  }
  {
    auto st = TRY_CTX(
        c.prepare("INSERT INTO segment_translations (segment_id, target_lang, text, edited, edit_version, created_at, "
                  "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"),
        "prepare translation insert");
    for (const auto& t : p.translations) {
      const auto seg = mapped(t.segment_id);
      if (!seg) continue;
      auto done = [&]() -> Status {
        TRY(st.bind_all(*seg, t.target_lang, t.text, static_cast<std::int64_t>(t.edited), t.edit_version,
                        t.created_at == 0 ? now : t.created_at, t.updated_at == 0 ? now : t.updated_at));
        TRY(st.exec());
        return {};
      }();
      TRY_CTX(done, "insert translation ({})", t.target_lang);
    }
  }
  {
    auto st = TRY_CTX(c.prepare("INSERT INTO document_chunks (segment_id, page, byte_start, byte_end, heading) VALUES "
                                "(?1, ?2, ?3, ?4, ?5)"),
                      "prepare document_chunk insert");
    for (const auto& d : p.document_chunks) {
      const auto seg = mapped(d.segment_id);
      if (!seg) continue;
      auto done = [&]() -> Status {
        TRY(st.bind_all(*seg, d.page, d.byte_start, d.byte_end, d.heading));
        TRY(st.exec());
        return {};
      }();
      TRY_CTX(done, "insert document_chunk");
    }
  }
  if (p.meeting_notes_md) {
    // ?3 appears twice but is bound once, so both timestamps get the same value.
    auto done = c.execute(
        "INSERT INTO meeting_notes (job_id, content_md, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)", library_id,
        *p.meeting_notes_md, now);
    TRY_CTX(done, "insert meeting notes");
  }
  for (const auto& term : p.vocabulary) {
    const auto kind = import_kind(term.kind);
    if (!kind) continue;
    // The terms are tied to this job under its library id, which differs from the bundle's id when
    // the project comes in as a copy.
    TRY(vocabulary::upsert_vocabulary_term(c,
                                           vocabulary::VocabularyTermInput{.term = term.term,
                                                                           .variants = term.variants,
                                                                           .kind = *kind,
                                                                           .scope_kind = vocabulary::VocabularyScope::job,
                                                                           .scope_id = library_id,
                                                                           .added_from_job_id = library_id},
                                           now));
  }
  TRY_CTX(tx.commit(), "commit import tx");
  return outcome;
}

void remove_empty_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir, ec);  // only an empty folder goes
}

// The rows a project may add, with 1 for the job itself. Two folder names, three speakers, 100
// segments and meeting notes give 1 + 2 + 3 + 100 + 1 = 107. Existing folders and skipped rows are
// counted too, so the real number can be smaller.
std::uint64_t rows_of(const ProjectBundle& p) {
  return 1 + p.folder_path.size() + p.speakers.size() + p.segments.size() + p.highlights.size() + p.redactions.size() +
         p.translations.size() + p.document_chunks.size() + p.vocabulary.size() + (p.meeting_notes_md ? 1 : 0);
}

}  // namespace

// Each record is read here to be counted and again when its turn comes: holding them all would
// hold every transcript of the bundle in memory at once.
ImportVolume measure_import(const util::ZipReader& archive, const std::vector<const ManifestEntry*>& selected,
                            bool include_media, const TransferToken& cancel) {
  // Fails on nothing: a record that is missing, unreadable or does not parse is passed over here,
  // and import_project reports it under its own name when its turn comes.
  ImportVolume v;
  for (const auto* e : selected) {
    // Once a limit is passed the bundle will be refused, so reading on would be wasted work. After
    // a cancel the volume is partial, which does no harm because import_bundle then stops before
    // the first project.
    if (is_cancelled(cancel) || v.rows > kMaxImportRows || v.record_bytes > kMaxImportRecordBytes) break;
    if (include_media && e->media) v.media_bytes = saturating_add(v.media_bytes, e->media->bytes);
    if (!bundle::is_safe_job_id(e->job_id)) continue;
    const auto index = archive.locate(bundle::project_entry_name(e->job_id));
    if (!index) continue;
    const auto text = archive.read(*index, bundle::kMaxJsonEntryBytes);
    if (!text) continue;
    v.record_bytes = saturating_add(v.record_bytes, text->size());
    if (const auto project = bundle::parse_project(*text)) v.rows = saturating_add(v.rows, rows_of(*project));
  }
  return v;
}

Status check_import_volume(const fs::path& data_dir, const ImportVolume& v) {
  // measure_import stops at the project that passes a limit, so the number in this message or the
  // next is what had been counted by then, not the total of the whole selection.
  if (v.rows > kMaxImportRows) {
    return err(
        fmt::format("This bundle would add {} rows to the library; one import takes at most {}. Import its "
                    "projects a few at a time.",
                    v.rows, kMaxImportRows));
  }
  if (v.record_bytes > kMaxImportRecordBytes) {
    return err(
        fmt::format("This bundle's project records come to {}; one import takes at most {}. Import its "
                    "projects a few at a time.",
                    format_size(v.record_bytes), format_size(kMaxImportRecordBytes)));
  }
  // The records land in the database with its indexes beside them; the media as they are, with the
  // margin a single file's restore keeps.
  const std::uint64_t records = saturating_add(v.record_bytes, v.record_bytes);
  // Records of 10,000,000 bytes and media of 200,000,000 need 20,000,000 + 210,000,000 + 8,388,608
  // = 238,388,608 bytes.
  const std::uint64_t media = saturating_add(v.media_bytes, v.media_bytes / 20);
  const std::uint64_t needed = saturating_add(saturating_add(records, media), kMediaRoomMargin);
  if (const auto free = destination_free_space(data_dir); free && *free < needed) {
    return err(
        fmt::format("This import needs about {} in the library but only {} is free. Free some space, or "
                    "import fewer projects or without source files.",
                    format_size(needed), format_size(*free)));
  }
  return {};
}

// Brings in one project and answers with "imported", "replaced" or "skipped"; errors go to the
// caller. The long copy of the media runs before change_job_media, whose callback then has just
// the publishing and the rows left to do.
Result<ImportResult> import_project(const jobs::JobContext& ctx, const util::ZipReader& archive,
                                    const ManifestEntry& entry, const ImportOptions& options,
                                    const std::string& bundle_name, TransferProgress& progress) {
  const std::string& source_id = entry.job_id;
  // An id from outside names a folder of the library and archive entries: it must be file-safe
  // before anything is done with it.
  TRY(check_imported_job_id(source_id));
  const bool exists = TRY(ctx.db->with([&](db::Conn& c) { return job_exists(c, source_id); }));
  std::string library_id = source_id;
  bool replace_mode = false;
  // The policy matters only when the id is taken; otherwise the project keeps its own id, even
  // under `copy`. A skip is a success without a job id and returns before the project's record is
  // read.
  if (exists) {
    switch (options.policy) {
      case ConflictPolicy::skip:
        return ImportResult{.source_job_id = source_id,
                            .job_id = std::nullopt,
                            .name = entry.name,
                            .status = "skipped",
                            .media_restored = false,
                            .error = std::string(kSkippedText)};
      case ConflictPolicy::replace: replace_mode = true; break;
      case ConflictPolicy::copy: library_id = util::new_uuid_v4(); break;
    }
  }

  const std::string record_name = bundle::project_entry_name(source_id);
  const auto index = TRY_CTX(archive.locate(record_name), "bundle is missing {}", record_name);
  std::string text = TRY_CTX(archive.read(index, bundle::kMaxJsonEntryBytes), "read {}", record_name);
  ProjectBundle project = TRY_CTX(bundle::parse_project(text), "parse {}", record_name);
  text.clear();
  TRY(check_imported_project(project));
  // Each name costs a query and perhaps a new folder, so the depth is bounded before any row is
  // written.
  if (project.folder_path.size() > bundle::kMaxFolderDepth) {
    return err(fmt::format("parse {}: a folder path of {} names (at most {} are accepted)", record_name,
                           project.folder_path.size(), bundle::kMaxFolderDepth));
  }

  const fs::path job_dir = jobs::imported_job_dir(ctx.data_dir, library_id);
  std::error_code dir_ec;
  // Noted before restore_media can create the folder, so that the clean-up after a failure takes
  // away a folder this import made and leaves one that was there. symlink_status makes a dangling
  // link count as existing.
  const bool job_dir_existed = fs::exists(fs::symlink_status(job_dir, dir_ec));
  std::optional<RestoredMedia> media;
  if (options.include_media && entry.media) {
    auto restored = restore_media(archive, entry, job_dir, progress);
    if (!restored) {
      if (!job_dir_existed) remove_empty_dir(job_dir);
      return std::unexpected(restored.error());
    }
    media = std::move(*restored);
  }

  // The new media goes in first, under a name no file and no job holds, and the rows name it only
  // once it is there: until then the job keeps the media it had, and a failure anywhere leaves that
  // media as it was.
  std::optional<std::string> media_error;
  std::optional<WriteOutcome> written;
  std::optional<fs::path> placed;
  const auto write = [&](db::Conn& c) -> Result<std::vector<std::string>> {
    if (media) {
      // Copied before publishing, so that the rename can be reported under the temporary name.
      const fs::path temp_path = media->partial.path();
      auto at = jobs::publish_library_media(c, media->partial, media->final_path);
      if (at) {
        note_file_step(FileStep::rename, temp_path);
        note_file_step(FileStep::sync_folder, job_dir);
        placed = std::move(*at);
      } else {
        // A failed publish does not fail the project. `placed` stays empty, so the rows are
        // written without the new media, a replaced job keeps its former paths, and the result
        // reads "imported" or "replaced" with media_restored false and this text as its error.
        media_error = fmt::format("move media into {}: {}", media->final_path.string(), at.error());
      }
    }
    auto rows = write_project_rows(c, project, library_id, replace_mode, options, bundle_name, placed);
    if (!rows) {
      if (placed) jobs::remove_unnamed_copy(ctx.data_dir, *placed);  // the rows that would name it are not there
      return std::unexpected(rows.error());
    }
    written = std::move(*rows);
    // The former media paths are the callback's answer to change_job_media. A job whose two
    // columns name one file, as an import with media writes them, puts the same path in twice.
    std::vector<std::string> former;
    if (!written->former_original.empty()) former.push_back(written->former_original);
    if (written->former_local_copy) former.push_back(*written->former_local_copy);
    return former;
  };
  if (auto done = jobs::change_job_media(ctx, library_id, write); !done) {
    if (!job_dir_existed) remove_empty_dir(job_dir);
    return std::unexpected(done.error());
  }

  ImportResult result{.source_job_id = source_id,
                      .job_id = library_id,
                      .name = project.job.name,
                      .status = replace_mode ? "replaced" : "imported",
                      .media_restored = placed.has_value(),
                      .error = media_error};
  // Comes after change_job_media has succeeded: had the write failed, the former project would
  // still be in the library and need its files.
  if (replace_mode) jobs::remove_deleted_job_files(ctx, library_id);
  return result;
}

Result<std::vector<ImportResult>> import_bundle(const jobs::JobContext& ctx, const TransferToken& cancel,
                                                const ImportRequest& request) {
  const fs::path path(request.path);
  std::string bundle_name = path.filename().string();
  if (bundle_name.empty() || bundle_name == "." || bundle_name == "..") bundle_name = request.path;
  // The name ends up in the job's metadata as JSON, which must be UTF-8, while a file name on disk
  // can hold any bytes. A path that ends in a slash has no file name, hence the fallback to the
  // whole path above.
  bundle_name = util::text::utf8_lossy(bundle_name);

  bundle::OpenBundle opened = TRY(bundle::open_bundle(path));

  // Points into opened.manifest, so `opened` has to outlive the list.
  std::vector<const ManifestEntry*> selected;
  // No list means all projects, but an empty list selects none. Ids the manifest does not have are
  // ignored, and the order is the manifest's, not the request's.
  if (!request.job_ids) {
    for (const auto& e : opened.manifest.projects) selected.push_back(&e);
  } else {
    const std::set<std::string> wanted(request.job_ids->begin(), request.job_ids->end());
    for (const auto& e : opened.manifest.projects) {
      if (wanted.contains(e.job_id)) selected.push_back(&e);
    }
  }

  // Checked for the whole selection before the first project is written, so an import that is too
  // large is refused outright and not halfway through.
  TRY(check_import_volume(ctx.data_dir, measure_import(opened.archive, selected, request.include_media, cancel)));

  TransferProgress progress{.events = ctx.events, .cancel = cancel, .stage = std::string(kImportStage)};
  for (const auto* e : selected) {
    if (request.include_media && e->media) progress.total_bytes = saturating_add(progress.total_bytes, e->media->bytes);
  }
  progress.total_items = selected.size();
  progress.emit();

  const ImportOptions options{.policy = request.conflict_policy,
                              .target_folder_id = request.target_folder_id,
                              .keep_folder_structure = request.keep_folder_structure,
                              .include_media = request.include_media};
  std::vector<ImportResult> results;
  for (const auto* e : selected) {
    // A cancel ends the loop, not the call: projects already brought in stay in the library and
    // their results are returned.
    if (progress.cancelled()) break;
    // A project that throws is reported like one that fails: the others, the log and the index
    // still get their turn.
    auto result = [&]() -> Result<ImportResult> {
      try {
        return import_project(ctx, opened.archive, *e, options, bundle_name, progress);
      } catch (const std::exception& ex) {
        return err(fmt::format("import {}: {}", e->job_id, ex.what()));
      }
    }();
    // Failed and skipped projects count as done too, so the count reaches the total in a run that
    // is not cancelled.
    progress.done_items += 1;
    progress.emit();
    // A project cut short by a cancel also comes back as an error, but it gets no entry in the
    // results. This test must stay ahead of the one that records failures.
    if (!result && progress.stopped) break;
    if (!result) {
      TLOG_INFO(bundle::kLogTarget, "bundle project not imported", {"job_id", e->job_id});
      results.push_back(ImportResult{.source_job_id = e->job_id,
                                     .job_id = std::nullopt,
                                     .name = e->name,
                                     .status = "error",
                                     .media_restored = false,
                                     .error = result.error()});
      continue;
    }
    results.push_back(std::move(*result));
  }
  progress.emit_final();
  return results;
}

}  // namespace talvora_offline_lib::transfer
