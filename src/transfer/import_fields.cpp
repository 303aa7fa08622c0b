#include "transfer/import_fields.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>

#include "search/app_docs.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::transfer {
namespace {

// Lengths, in bytes, of the short texts that name or key something. Longer ones were never written
// by an export.
constexpr std::size_t kNameBytes = 1024;
constexpr std::size_t kKeyBytes = 128;
constexpr std::size_t kLabelBytes = 256;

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
};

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
  TRY(check.length("name", j.name, kNameBytes));
  TRY(check.length("model", j.model_id, kLabelBytes));
  if (j.power_profile) TRY(check.length("power profile", *j.power_profile, kKeyBytes));
  if (j.source_format) TRY(check.length("source format", *j.source_format, kLabelBytes));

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
  for (auto& s : p.segments) {
    TRY(check.length("segment speaker key", s.speaker_key, kKeyBytes));
    TRY(check.known("segment source", s.source, {"local", "remote", "mixed"}));
  }
  for (const auto& h : p.highlights) TRY(check.length("highlight colour", h.color, kKeyBytes));
  for (const auto& r : p.redactions) TRY(check.length("redaction type", r.entity_type, kKeyBytes));
  for (const auto& t : p.translations) {
    if (t.target_lang == "auto" || !is_language_code(t.target_lang)) {
      return check.fail(fmt::format("a translation's language {} is not a language code", shown_value(t.target_lang)));
    }
  }
  for (const auto& v : p.vocabulary) {
    TRY(check.length("vocabulary term", v.term, kLabelBytes));
    for (const auto& variant : v.variants) TRY(check.length("vocabulary variant", variant, kLabelBytes));
  }
  return {};
}

}  // namespace talvora_offline_lib::transfer
