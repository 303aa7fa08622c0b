/*
 * Turns the JSON options of an export request into an ExportOptions value, and converts export
 * formats between names and enumerators. The name tables list their names in the order of the
 * enumerators, so a table and its enum must change together. A failed read goes back to the caller
 * as an error result through TRY.
 */
#include "export/export_options.hpp"

#include <array>

#include "util/json.hpp"

namespace talvora_offline_lib::export_ {
namespace {

constexpr std::array<std::string_view, 3> kPrivacyNames = {"original", "coded", "blocked"};
constexpr std::array<std::string_view, 3> kCodeTableNames = {"none", "codes", "full"};
// A name's position is its enumerator's number: "docx" stands at index 3, which is
// ExportFormat::docx. A format inserted into just one of the two lists would shift the names after
// it.
constexpr std::array<std::string_view, 9> kFormatNames = {"txt",  "srt", "vtt",         "docx",     "csv",
                                                          "json", "pdf", "maxqda_docx", "nvivo_csv"};

}  // namespace

Result<PrivacyMode> visit_privacy_mode(const util::json::Value& value) {
  PrivacyMode mode{};
  TRY(json::decode_enum(value, mode, kPrivacyNames, "enum PrivacyMode"));
  return mode;
}

Result<CodeTableMode> visit_code_table_mode(const util::json::Value& value) {
  CodeTableMode mode{};
  TRY(json::decode_enum(value, mode, kCodeTableNames, "enum CodeTableMode"));
  return mode;
}

Result<ExportOptions> deserialize_export_options(const util::json::Value& value) {
  json::RecordReader r(value, "struct ExportOptions",
                       {"offsetSeconds", "includeSpeakerNames", "colorSpeakers", "includeEndTimecode", "privacy",
                        "codeTable"});
  // Starts from the member defaults; timecode has no key here and stays empty.
  ExportOptions o;
  TRY(r.defaulted("offsetSeconds", o.offset_seconds));
  TRY(r.defaulted("includeSpeakerNames", o.include_speaker_names));
  TRY(r.defaulted("colorSpeakers", o.color_speakers));
  TRY(r.defaulted("includeEndTimecode", o.include_end_timecode));
  TRY(r.defaulted<PrivacyMode>("privacy", o.privacy, visit_privacy_mode));
  TRY(r.defaulted<CodeTableMode>("codeTable", o.code_table, visit_code_table_mode));
  TRY(r.finish());
  return o;
}

Result<ExportFormat> parse_export_format(std::string_view name) {
  for (std::size_t i = 0; i < kFormatNames.size(); ++i) {
    if (kFormatNames[i] == name) return static_cast<ExportFormat>(i);
  }
  return err(json::unknown_variant(name, kFormatNames, {}));
}

Result<ExportFormat> visit_export_format(const util::json::Value& value) {
  ExportFormat format{};
  TRY(json::decode_enum(value, format, kFormatNames, "enum ExportFormat"));
  return format;
}

// at() throws std::out_of_range for a value past the table, such as static_cast<ExportFormat>(9).
std::string_view export_format_name(ExportFormat format) { return kFormatNames.at(static_cast<std::size_t>(format)); }

}  // namespace talvora_offline_lib::export_
