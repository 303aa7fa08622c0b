/*
 * Turns bundle records into JSON and back, and opens bundles that come from outside. Flat records
 * are described by constexpr field tables that drive both decoding and printing, while the
 * manifest, its entries and the project record are spelled out key by key in a decoder and a
 * printer that must stay in step. Incoming text passes a depth check, then the parser, then
 * decode_json for its type. open_bundle joins these steps: it checks the file, the archive's
 * entries, the manifest's text, its format and its version in that order, then removes repeated
 * projects before handing archive and manifest on together.
 */
#include "transfer/bundle/format.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <set>
#include <system_error>

#include "jobs/manage.hpp"
#include "jobs/project_columns.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::transfer::bundle {

using Json = nlohmann::ordered_json;

// The same rule that lets a job id name a folder of the library.
bool is_safe_job_id(std::string_view id) { return jobs::is_file_safe_job_id(id); }

namespace {

// Used by decode_json and by manifest_entry_json, so a key renamed here changes what is read and
// what is written at once. All four keys are required: a media record without its size or hash is
// refused.
constexpr auto kMediaFields = json::fields<MediaEntry>(
    "struct MediaEntry", json::required("path", &MediaEntry::path), json::required("file_name", &MediaEntry::file_name),
    json::required("bytes", &MediaEntry::bytes), json::required("sha256", &MediaEntry::sha256));

// A project column as a field of the job record: optional ones may be null or absent, the others
// take their default when absent.
template <typename T>
constexpr auto job_field(const jobs::JobColumn<T>& column) {
  // The cast turns a pointer to a member of the base jobs::Job into one of BundleJob, the type the
  // whole table is keyed on. The field kind follows from T alone: a std::optional column becomes
  // optional, any other becomes defaulted, so no project column is ever required.
  return json::FieldDef<BundleJob, T>{column.name, static_cast<T BundleJob::*>(column.field),
                                      json::fields_detail::IsOptional<T>::value ? json::FieldKind::optional : json::FieldKind::defaulted};
}

// Splices one extra field into the column list at compile time. Head holds the indices before the
// splice and Tail counts from zero again, so each Tail index is shifted by the size of Head: with
// two Head indices, Tail 0 picks column 2 and Tail 1 picks column 3. The place of
// original_file_name therefore depends on name and original_path staying the first two columns.
template <std::size_t... Head, std::size_t... Tail>
constexpr auto job_fields(std::index_sequence<Head...>, std::index_sequence<Tail...>) {
  constexpr std::size_t kAfter = sizeof...(Head);
  return json::fields<BundleJob>("struct BundleJob", job_field(std::get<Head>(jobs::kProjectColumns))...,
                                 json::optional("original_file_name", &BundleJob::original_file_name),
                                 job_field(std::get<kAfter + Tail>(jobs::kProjectColumns))...);
}

// name and original_path, then original_file_name, then the rest.
constexpr auto kJobFields =
    job_fields(std::make_index_sequence<2>(), std::make_index_sequence<jobs::kProjectColumnCount - 2>());

// The key and the display name must be there; a speaker without a colour is still a valid record.
constexpr auto kSpeakerFields = json::fields<BundleSpeaker>(
    "struct BundleSpeaker", json::required("speaker_key", &BundleSpeaker::speaker_key),
    json::required("display_name", &BundleSpeaker::display_name), json::optional("color", &BundleSpeaker::color));

// Identity, order, times, speaker and text are required, while the edit state, the word data and
// the source may be missing without the segment being refused.
constexpr auto kSegmentFields = json::fields<BundleSegment>(
    "struct BundleSegment", json::required("id", &BundleSegment::id), json::required("position", &BundleSegment::position),
    json::required("start_seconds", &BundleSegment::start_seconds),
    json::required("end_seconds", &BundleSegment::end_seconds),
    json::required("speaker_key", &BundleSegment::speaker_key), json::required("text", &BundleSegment::text),
    json::defaulted("edited", &BundleSegment::edited), json::defaulted("edit_version", &BundleSegment::edit_version),
    json::defaulted("words_json", &BundleSegment::words_json), json::defaulted("source", &BundleSegment::source));

// A highlight is tied to its segment by id and to a range of characters in it, and without these
// or a colour the record is refused. The note may be missing or null.
constexpr auto kHighlightFields = json::fields<BundleHighlight>(
    "struct BundleHighlight", json::required("segment_id", &BundleHighlight::segment_id),
    json::required("start_char", &BundleHighlight::start_char), json::required("end_char", &BundleHighlight::end_char),
    json::required("color", &BundleHighlight::color), json::optional("note", &BundleHighlight::note),
    json::defaulted("created_at", &BundleHighlight::created_at));

// Carries both the character range and the time range of a redaction, and requires both, so
// neither has to be worked out from the other when the record is read.
constexpr auto kRedactionFields = json::fields<BundleRedaction>(
    "struct BundleRedaction", json::required("segment_id", &BundleRedaction::segment_id),
    json::required("start_char", &BundleRedaction::start_char), json::required("end_char", &BundleRedaction::end_char),
    json::required("start_ms", &BundleRedaction::start_ms), json::required("end_ms", &BundleRedaction::end_ms),
    json::required("entity_type", &BundleRedaction::entity_type),
    json::defaulted("user_confirmed", &BundleRedaction::user_confirmed),
    json::optional("covered_text", &BundleRedaction::covered_text));

constexpr auto kTranslationFields = json::fields<BundleTranslation>(
    "struct BundleTranslation", json::required("segment_id", &BundleTranslation::segment_id),
    json::required("target_lang", &BundleTranslation::target_lang), json::required("text", &BundleTranslation::text),
    json::defaulted("edited", &BundleTranslation::edited),
    json::defaulted("edit_version", &BundleTranslation::edit_version),
    json::defaulted("created_at", &BundleTranslation::created_at),
    json::defaulted("updated_at", &BundleTranslation::updated_at));

// Only the segment id is required: page, byte range and heading may each be missing on their own,
// and stay empty then instead of turning into zero.
constexpr auto kChunkFields = json::fields<BundleDocumentChunk>(
    "struct BundleDocumentChunk", json::required("segment_id", &BundleDocumentChunk::segment_id),
    json::optional("page", &BundleDocumentChunk::page), json::optional("byte_start", &BundleDocumentChunk::byte_start),
    json::optional("byte_end", &BundleDocumentChunk::byte_end), json::optional("heading", &BundleDocumentChunk::heading));

constexpr auto kVocabFields = json::fields<BundleVocabTerm>(
    "struct BundleVocabTerm", json::required("term", &BundleVocabTerm::term), json::required("kind", &BundleVocabTerm::kind),
    json::defaulted("variants", &BundleVocabTerm::variants));

// The table must be the one made for T. Rows keep the order of the vector.
template <typename T, typename Table>
Json encode_list(const std::vector<T>& rows, const Table& table) {
  // Starts as an array on purpose: a default Json is null, so an empty list would otherwise print
  // as null instead of [].
  Json a = Json::array();
  for (const T& row : rows) a.push_back(json::encode_fields(row, table));
  return a;
}

Json string_list(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// The deepest nesting of arrays and objects in the text (strings skipped), stopping once it
// passes `limit`. Runs before the parser, so a hostile entry costs one linear scan.
bool nested_deeper_than(std::string_view text, int limit) {
  // Counts the brackets open at this point. With a limit of 32, the 32nd nested bracket still
  // passes and the 33rd returns true without looking at the rest of the text.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      // Brackets inside a string are text: "[[[" adds nothing to the depth.
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  // Text that ends inside a string or with brackets still open also gets here. This pass judges
  // depth alone and leaves syntax to the parser.
  return false;
}

// Shared path of parse_manifest and parse_project. The depth check has to come first, since it
// bounds how deep the parser and the decoders can be led by the text. T must be default
// constructible and have a decode_json overload, which is chosen by the type of out.
template <typename T>
Result<T> parse_entry(std::string_view text) {
  if (nested_deeper_than(text, kMaxJsonDepth)) return err(fmt::format("nested deeper than {} levels", kMaxJsonDepth));
  const json::Value v = TRY(json::parse(text));
  T out{};
  TRY(decode_json(v, out));
  return out;
}

}  // namespace

// The table-driven overloads. The tables stay private to this namespace block, and the overloads
// are the way other code reaches them.
Status decode_json(const json::Value& v, MediaEntry& out) { return json::decode_fields(v, out, kMediaFields); }
Status decode_json(const json::Value& v, BundleJob& out) { return json::decode_fields(v, out, kJobFields); }
Status decode_json(const json::Value& v, BundleSpeaker& out) { return json::decode_fields(v, out, kSpeakerFields); }
Status decode_json(const json::Value& v, BundleSegment& out) { return json::decode_fields(v, out, kSegmentFields); }
Status decode_json(const json::Value& v, BundleHighlight& out) { return json::decode_fields(v, out, kHighlightFields); }
Status decode_json(const json::Value& v, BundleRedaction& out) { return json::decode_fields(v, out, kRedactionFields); }
Status decode_json(const json::Value& v, BundleTranslation& out) {
  return json::decode_fields(v, out, kTranslationFields);
}
Status decode_json(const json::Value& v, BundleDocumentChunk& out) { return json::decode_fields(v, out, kChunkFields); }
Status decode_json(const json::Value& v, BundleVocabTerm& out) { return json::decode_fields(v, out, kVocabFields); }

// Reads into a local record and moves it to out after finish() has accepted the whole object, so a
// refusal at any step leaves out as it was.
Status decode_json(const json::Value& v, ManifestEntry& out) {
  // These names match the reads below in content and order, and manifest_entry_json writes the
  // same keys. A new key has to be added in all three places.
  json::RecordReader r(v, "struct ManifestEntry",
                       {"job_id", "name", "source_kind", "media_kind", "duration_seconds", "segment_count",
                        "speaker_count", "folder_path", "project_path", "media"});
  ManifestEntry e;
  TRY(r.required("job_id", e.job_id));
  TRY(r.required("name", e.name));
  TRY(r.defaulted("source_kind", e.source_kind));
  TRY(r.defaulted("media_kind", e.media_kind));
  TRY(r.optional("duration_seconds", e.duration_seconds));
  TRY(r.defaulted("segment_count", e.segment_count));
  TRY(r.defaulted("speaker_count", e.speaker_count));
  TRY(r.defaulted("folder_path", e.folder_path));
  TRY(r.required("project_path", e.project_path));
  TRY(r.optional("media", e.media));
  TRY(r.finish());
  out = std::move(e);
  return {};
}

// Only the two keys that identify the bundle are required. Their values are not judged here: a
// manifest with a foreign format still decodes, so that open_bundle can name the format it found.
// A manifest without projects decodes as one with an empty list.
Status decode_json(const json::Value& v, Manifest& out) {
  json::RecordReader r(v, "struct Manifest", {"format", "format_version", "app_version", "exported_at_epoch_ms", "projects"});
  Manifest m;
  TRY(r.required("format", m.format));
  TRY(r.required("format_version", m.format_version));
  TRY(r.defaulted("app_version", m.app_version));
  TRY(r.defaulted("exported_at_epoch_ms", m.exported_at_epoch_ms));
  TRY(r.defaulted("projects", m.projects));
  TRY(r.finish());
  out = std::move(m);
  return {};
}

// Needs just the id and the job; a project without segments, speakers or other lists is valid. As
// with the manifest, out changes only once everything has been accepted.
Status decode_json(const json::Value& v, ProjectBundle& out) {
  json::RecordReader r(v, "struct ProjectBundle",
                       {"job_id", "job", "folder_path", "speakers", "segments", "highlights", "redactions",
                        "translations", "document_chunks", "meeting_notes_md", "vocabulary"});
  ProjectBundle p;
  TRY(r.required("job_id", p.job_id));
  TRY(r.required("job", p.job));
  TRY(r.defaulted("folder_path", p.folder_path));
  TRY(r.defaulted("speakers", p.speakers));
  TRY(r.defaulted("segments", p.segments));
  TRY(r.defaulted("highlights", p.highlights));
  TRY(r.defaulted("redactions", p.redactions));
  TRY(r.defaulted("translations", p.translations));
  TRY(r.defaulted("document_chunks", p.document_chunks));
  TRY(r.optional("meeting_notes_md", p.meeting_notes_md));
  TRY(r.defaulted("vocabulary", p.vocabulary));
  TRY(r.finish());
  out = std::move(p);
  return {};
}

namespace {

// Writes every key, even for missing values, so that entries have the same shape whatever they
// hold.
Json manifest_entry_json(const ManifestEntry& e) {
  Json j = Json::object();
  j["job_id"] = e.job_id;
  j["name"] = e.name;
  j["source_kind"] = e.source_kind;
  j["media_kind"] = e.media_kind;
  // A missing duration is written as null, which the optional read in decode_json turns back into
  // an empty value, so unknown stays distinct from a length of 0.
  j["duration_seconds"] = e.duration_seconds ? Json(*e.duration_seconds) : Json(nullptr);
  j["segment_count"] = e.segment_count;
  j["speaker_count"] = e.speaker_count;
  j["folder_path"] = string_list(e.folder_path);
  j["project_path"] = e.project_path;
  j["media"] = e.media ? json::encode_fields(*e.media, kMediaFields) : Json(nullptr);
  return j;
}

}  // namespace

// Json is the ordered variant, which keeps keys in the order of insertion, so the order of these
// assignments is the order of the keys in the entry. Moving a line changes the printed text.
std::string print_manifest(const Manifest& m) {
  Json j = Json::object();
  j["format"] = m.format;
  j["format_version"] = m.format_version;
  j["app_version"] = m.app_version;
  j["exported_at_epoch_ms"] = m.exported_at_epoch_ms;
  Json projects = Json::array();
  for (const auto& e : m.projects) projects.push_back(manifest_entry_json(e));
  j["projects"] = std::move(projects);
  return json::to_pretty(j);
}

// The counterpart of decode_json for ProjectBundle, with the same keys in the same order. Empty
// lists are printed as [], and missing meeting notes as null, which is not the same as empty
// notes.
std::string print_project(const ProjectBundle& p) {
  Json j = Json::object();
  j["job_id"] = p.job_id;
  j["job"] = json::encode_fields(p.job, kJobFields);
  j["folder_path"] = string_list(p.folder_path);
  j["speakers"] = encode_list(p.speakers, kSpeakerFields);
  j["segments"] = encode_list(p.segments, kSegmentFields);
  j["highlights"] = encode_list(p.highlights, kHighlightFields);
  j["redactions"] = encode_list(p.redactions, kRedactionFields);
  j["translations"] = encode_list(p.translations, kTranslationFields);
  j["document_chunks"] = encode_list(p.document_chunks, kChunkFields);
  j["meeting_notes_md"] = p.meeting_notes_md ? Json(*p.meeting_notes_md) : Json(nullptr);
  j["vocabulary"] = encode_list(p.vocabulary, kVocabFields);
  return json::to_pretty(j);
}

Result<Manifest> parse_manifest(std::string_view text) { return parse_entry<Manifest>(text); }
Result<ProjectBundle> parse_project(std::string_view text) { return parse_entry<ProjectBundle>(text); }

// Puts the id in as it stands, so it has to pass is_safe_job_id first, as write_project makes
// sure: an id with a slash would add a level to the path. The id "a-1" gives
// "projects/a-1/project.json".
std::string project_entry_name(std::string_view job_id) { return fmt::format("projects/{}/project.json", job_id); }
// The file name also goes in unchanged; add_media passes one that has been through
// sanitize_file_name.
std::string media_entry_name(std::string_view job_id, std::string_view file_name) {
  return fmt::format("projects/{}/media/{}", job_id, file_name);
}

// Both separators count on any platform, since the path may have been recorded on another one.
// "C:\rec\a.wav" and "/rec/a.wav" give "a.wav", a bare "a.wav" is returned whole, and "/rec/"
// gives none.
std::optional<std::string> original_file_name_of(std::string_view original_path) {
  const std::size_t sep = original_path.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? original_path : original_path.substr(sep + 1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// Keeps the order of first appearance: ids a, b, a, a leave a, b and count 2 repeats. Ids are
// compared byte by byte, so "A" and "a" are two projects.
void drop_repeated_projects(Manifest& manifest) {
  std::set<std::string> seen;
  std::vector<ManifestEntry> kept;
  for (auto& e : manifest.projects) {
    // The set takes its own copy of the id before the entry is moved away, so later comparisons do
    // not depend on the moved-from entry.
    if (seen.insert(e.job_id).second) kept.push_back(std::move(e));
  }
  // Has to be worked out before the assignment below: moving the entries out left the old vector
  // at its full length, and that length is lost once it is replaced.
  const std::size_t dropped = manifest.projects.size() - kept.size();
  manifest.projects = std::move(kept);
  if (dropped > 0) {
    TLOG_INFO(kLogTarget, "bundle manifest lists projects more than once; each is taken once",
              {"repeated_entries", std::to_string(dropped)});
  }
}

// Each check relies on the ones before it, and a failure at any point returns without a partly
// accepted bundle.
Result<OpenBundle> open_bundle(const std::filesystem::path& path) {
  const std::string shown = path.string();
  // The system would read the name only up to its first NUL: that is another file.
  if (shown.find('\0') != std::string::npos) return err("the bundle path holds a NUL byte");
  // Not blocking, so a FIFO or a device is refused instead of waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return err(fmt::format("open {}: {}", shown, std::error_code(errno, std::generic_category()).message()));
  struct stat st {};
  // Asks about the open descriptor, not the path, so the answer holds for the very file that is
  // read next, even if the name has come to point elsewhere since.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(fmt::format("open {}: not a regular file", shown));
  }
  // The flag was wanted for the open alone. If the flags cannot be read they are left alone, and
  // this is not treated as an error.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  auto archive =
      TRY_CTX(util::ZipReader::from_fd(fd), "{} is not a readable .ostrel bundle (expected a zip archive)", shown);
  // Nothing in a bundle may name a place outside where it would be unpacked, nor hide one entry
  // behind another of the same name.
  TRY_CTX(archive.check_entries(), "{} is not a readable .ostrel bundle (expected a zip archive)", shown);
  auto index = archive.locate(kManifestName);
  if (!index) {
    return err(fmt::format("bundle has no {} — this doesn't look like a Talvora bundle ({})", kManifestName,
                           index.error()));
  }
  // The limit is 32 MiB, or 33,554,432 bytes, and bounds what a small compressed entry can grow to
  // in memory.
  const std::string text = TRY_CTX(archive.read(*index, kMaxJsonEntryBytes), "read {}", kManifestName);
  auto manifest = TRY_CTX(parse_manifest(text), "parse {}", kManifestName);
  // Comes before the version check, because a version number means something only within a known
  // format. Bundles under the earlier format name are accepted on equal terms.
  if (manifest.format != kFormat && manifest.format != kEarlierFormat) {
    std::string found;
    // The format is text taken from the bundle, so it is quoted and escaped before it goes into a
    // message.
    json::escape_string(found, manifest.format);
    return err(fmt::format("{} is not a Talvora project bundle (found format {})", shown, found));
  }
  // Refuses only what is newer: with kFormatVersion at 1, a bundle of version 2 stops here and one
  // of version 1 goes on.
  if (manifest.format_version > kFormatVersion) {
    return err(fmt::format(
        "{} was written by a newer version of Morvane (bundle format {}, this build reads up to {}). Update Morvane "
        "to import it.",
        shown, manifest.format_version, kFormatVersion));
  }
  // Done before the manifest leaves this function, so callers can walk the projects without
  // watching for repeats.
  drop_repeated_projects(manifest);
  // The archive travels with its manifest, so later reads of project and media entries come from
  // the same file that was checked here.
  return OpenBundle{std::move(archive), std::move(manifest)};
}

}  // namespace talvora_offline_lib::transfer::bundle
