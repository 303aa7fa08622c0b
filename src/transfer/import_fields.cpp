#include "transfer/import_fields.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <limits>
#include <map>

#include "editing/words_json_check.hpp"
#include "library/folders.hpp"
#include "db/stored_bounds.hpp"
#include "search/app_docs.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::transfer {
namespace {

// Lengths, in bytes, of the short texts that name or key something: the library's own bounds, which
// nothing that stores them may pass, so a project this application wrote always fits.
constexpr std::size_t kNameBytes = db::kMaxNameBytes;
constexpr std::size_t kKeyBytes = db::kMaxKeyBytes;
constexpr std::size_t kLabelBytes = db::kMaxLabelBytes;

// The ranges of the integers a project brings, as this application writes them: counters and
// positions, which an edit adds one to, stay far from the top of the column's range; times lie
// between the epoch and the end of the year 9999.
constexpr std::int64_t kMaxCounter = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kMaxEpochMs = 253'402'300'799'999;
constexpr std::int64_t kMaxEpochSeconds = kMaxEpochMs / 1000;
// Milliseconds and byte offsets the front end reads as exact numbers.
constexpr std::int64_t kMaxExact = (std::int64_t{1} << 53) - 1;

// Keys of a job's metadata that this application writes itself; a bundle never brings them.
constexpr std::string_view kOwnMetadataKeys[] = {"made_by_assistant", "app_doc_hash", "imported_from"};

std::string shown_value(std::string_view value) {
  std::string out;
  json::escape_string(out, util::text::echo_prefix(value));
  return out;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> known) {
  return std::find(known.begin(), known.end(), value) != known.end();
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct Checker {
  const bundle::ProjectBundle& p;

  Status fail(std::string_view what) const {
    return err(fmt::format("project {} was not imported: {}", shown_value(p.job.name.empty() ? p.job_id : p.job.name), what));
  }
  Status length(std::string_view field, std::string_view value, std::size_t max) const {
    if (value.size() <= max) return {};
    return fail(fmt::format("its {} is longer than {} bytes", field, max));
  }
  Status known(std::string_view field, std::string_view value, std::initializer_list<std::string_view> values) const {
    if (one_of(value, values)) return {};
    return fail(fmt::format("its {} {} is not one this application knows", field, shown_value(value)));
  }
  Status in_range(std::string_view field, std::int64_t value, std::int64_t max) const {
    if (value >= 0 && value <= max) return {};
    return fail(fmt::format("its {} {} is outside 0 to {}", field, value, max));
  }
  Status in_range(std::string_view field, const std::optional<std::int64_t>& value, std::int64_t max) const {
    return value ? in_range(field, *value, max) : Status{};
  }
  // A span of a segment's text, in UTF-16 code units, within the text it marks (when that segment
  // is in the record; a span of no segment is left out by the import).
  Status span(std::string_view field, std::int64_t start, std::int64_t end,
              const std::map<std::int64_t, std::int64_t>& text_units, std::int64_t segment_id) const {
    const auto it = text_units.find(segment_id);
    if (it == text_units.end()) return {};
    if (start >= 0 && start <= end && end <= it->second) return {};
    return fail(fmt::format("its {} {}..{} lies outside its segment's {} characters", field, start, end, it->second));
  }
};

// The words of a segment as every reader of `words_json` expects them; the empty text is the empty
// list.
Status check_words(const Checker& check, const bundle::BundleSegment& s) {
  if (s.words_json.empty()) return {};
  auto checked = editing::check_words_json(s.words_json, fmt::format("the word list of segment {}", s.position));
  if (checked) return {};
  std::string why = std::move(checked).error();
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  if (why.ends_with('.')) why.pop_back();
  return check.fail(why);
}

// The folder path with each name as the library stores folder names; names that name no folder
// (blank, ".", "..", slashes) are passed over as blank ones always were.
Status clean_folder_path(const Checker& check, std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const auto& raw : names) {
    std::string name = library::tidy_folder_name(raw);
    if (library::names_no_folder(name)) continue;
    TRY(check.length("folder name", name, kNameBytes));
    kept.push_back(std::move(name));
  }
  names = std::move(kept);
  return {};
}

std::string without_own_keys(const std::string& metadata_json) {
  auto parsed = json::parse_to_json(metadata_json);
  if (!parsed || !parsed->is_object()) return metadata_json;
  bool dropped = false;
  for (std::string_view key : kOwnMetadataKeys) dropped = parsed->erase(std::string(key)) > 0 || dropped;
  return dropped ? json::to_sorted_compact(*parsed) : metadata_json;
}

}  // namespace

Status check_imported_job_id(std::string_view job_id) {
  if (!bundle::is_safe_job_id(job_id)) return err(fmt::format("bundle contains an unsafe job id: {}", job_id));
  if (job_id.starts_with(search::kAppDocJobPrefix)) {
    return err(fmt::format("bundle contains a reserved job id: {}", job_id));
  }
  return {};
}

bool is_language_code(std::string_view code) {
  if (code == "auto") return true;
  std::size_t i = 0;
  while (i < code.size() && is_alpha(code[i])) ++i;
  if (i < 2 || i > 3) return false;
  int subtags = 0;
  while (i < code.size()) {
    if (code[i] != '-' || ++subtags > 3) return false;
    const std::size_t start = ++i;
    while (i < code.size() && (is_alpha(code[i]) || is_digit(code[i]))) ++i;
    if (i - start < 2 || i - start > 8) return false;
  }
  return true;
}

Status check_imported_project(bundle::ProjectBundle& p) {
  const Checker check{p};
  bundle::BundleJob& j = p.job;
  if (j.source_kind == "app_doc") return check.fail("it is a built-in help page, which comes with the application");
  if (!j.source_kind.empty()) TRY(check.known("kind", j.source_kind, {"audio", "subtitle", "document"}));
  if (!j.media_kind.empty()) TRY(check.known("media kind", j.media_kind, {"audio", "video"}));
  if (!j.origin.empty()) TRY(check.known("origin", j.origin, {"batch", "meeting"}));
  // The names a project is shown under carry nothing invisible, as the library keeps every name
  // (db/stored_bounds.hpp); folder names are cleaned with the folders' own rule below.
  const auto clean = [](std::string& text) { text = util::strip_invisible_controls(text); };
  clean(j.name);
  if (j.original_file_name) clean(*j.original_file_name);
  for (auto& s : p.speakers) clean(s.display_name);
  for (auto& v : p.vocabulary) clean(v.term);
  TRY(check.length("name", j.name, kNameBytes));
  TRY(check.length("model", j.model_id, kLabelBytes));
  if (j.power_profile) TRY(check.length("power profile", *j.power_profile, kKeyBytes));
  if (j.source_format) TRY(check.length("source format", *j.source_format, kLabelBytes));
  TRY(check.in_range("speaker limit", j.max_speakers, kMaxCounter));
  TRY(check.in_range("creation time", j.created_at, kMaxEpochMs));
  TRY(check.in_range("finish time", j.finished_at, kMaxEpochMs));
  TRY(check.in_range("summary time", j.summary_generated_at, kMaxEpochMs));
  TRY(check.in_range("redaction scan time", j.redaction_scanned_at, kMaxEpochMs));
  TRY(check.in_range("notes time", j.enhanced_notes_generated_at, kMaxEpochMs));
  TRY(clean_folder_path(check, p.folder_path));

  if (!is_language_code(j.language)) {
    if (!j.language.empty()) {
      TLOG_INFO(bundle::kLogTarget, "bundle job language is not a language code; kept as none",
                {"job_id", util::text::echo_prefix(p.job_id)});
    }
    j.language = "auto";
  }
  if (!j.paragraph_style.empty() && !one_of(j.paragraph_style, {"sentence", "balanced", "speaker"})) {
    j.paragraph_style = "balanced";
  }
  if (j.timecode_source && !one_of(*j.timecode_source, {"smpte", "bwf", "manual"})) j.timecode_source.reset();
  j.metadata_json = without_own_keys(j.metadata_json);

  for (const auto& s : p.speakers) {
    TRY(check.length("speaker key", s.speaker_key, kKeyBytes));
    TRY(check.length("speaker name", s.display_name, kLabelBytes));
    if (s.color) TRY(check.length("speaker colour", *s.color, kKeyBytes));
  }
  // Each segment's text length as the import maps segments: a later segment with the same id wins.
  std::map<std::int64_t, std::int64_t> text_units;
  for (auto& s : p.segments) {
    TRY(check.length("segment speaker key", s.speaker_key, kKeyBytes));
    TRY(check.known("segment source", s.source, {"local", "remote", "mixed"}));
    TRY(check.in_range("segment position", s.position, kMaxCounter));
    TRY(check.in_range("segment edit count", s.edit_version, kMaxCounter));
    TRY(check_words(check, s));
    text_units[s.id] = util::utf16_length(s.text);
  }
  for (const auto& h : p.highlights) {
    TRY(check.length("highlight colour", h.color, kKeyBytes));
    TRY(check.span("highlight", h.start_char, h.end_char, text_units, h.segment_id));
    TRY(check.in_range("highlight time", h.created_at, kMaxEpochSeconds));
  }
  for (const auto& r : p.redactions) {
    TRY(check.length("redaction type", r.entity_type, kKeyBytes));
    TRY(check.span("redaction", r.start_char, r.end_char, text_units, r.segment_id));
    TRY(check.in_range("redaction start", r.start_ms, kMaxExact));
    TRY(check.in_range("redaction end", r.end_ms, kMaxExact));
  }
  for (const auto& t : p.translations) {
    if (t.target_lang == "auto" || !is_language_code(t.target_lang)) {
      return check.fail(fmt::format("a translation's language {} is not a language code", shown_value(t.target_lang)));
    }
    TRY(check.in_range("translation edit count", t.edit_version, kMaxCounter));
    TRY(check.in_range("translation time", t.created_at, kMaxEpochMs));
    TRY(check.in_range("translation time", t.updated_at, kMaxEpochMs));
  }
  for (const auto& d : p.document_chunks) {
    TRY(check.in_range("document page", d.page, kMaxCounter));
    TRY(check.in_range("document offset", d.byte_start, kMaxExact));
    TRY(check.in_range("document offset", d.byte_end, kMaxExact));
  }
  for (const auto& v : p.vocabulary) {
    TRY(check.length("vocabulary term", v.term, kLabelBytes));
    for (const auto& variant : v.variants) TRY(check.length("vocabulary variant", variant, kLabelBytes));
  }
  return {};
}

}  // namespace talvora_offline_lib::transfer
