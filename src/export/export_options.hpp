#pragma once
// The options of every transcript export, as the front end sends them (camelCase JSON keys, each
// with its default), and the nine export formats.
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::export_ {

enum class PrivacyMode : std::uint8_t { original = 0, coded = 1, blocked = 2 };
enum class CodeTableMode : std::uint8_t { none = 0, codes = 1, full = 2 };

// A job's frame clock; present only in timecode mode.
struct TimecodeSettings {
  double frame_rate = 25.0;
  bool drop_frame = false;
  bool operator==(const TimecodeSettings&) const = default;
};

struct ExportOptions {
  double offset_seconds = 0.0;        // offsetSeconds
  bool include_speaker_names = true;  // includeSpeakerNames
  bool color_speakers = true;         // colorSpeakers
  bool include_end_timecode = false;  // includeEndTimecode
  PrivacyMode privacy = PrivacyMode::coded;
  CodeTableMode code_table = CodeTableMode::none;
  // Never read from JSON; filled from the job by apply_job_timecode.
  std::optional<TimecodeSettings> timecode;
  bool operator==(const ExportOptions&) const = default;
};

// An object (known keys, defaults, duplicates refused), or an array read by position.
Result<ExportOptions> deserialize_export_options(const util::json::Value& value);
Result<PrivacyMode> visit_privacy_mode(const util::json::Value& value);
Result<CodeTableMode> visit_code_table_mode(const util::json::Value& value);

enum class ExportFormat : std::uint8_t { txt, srt, vtt, docx, csv, json, pdf, maxqda_docx, nvivo_csv };
// "txt", "srt", ... as the request spells them; unknown: an unknown-variant error.
Result<ExportFormat> parse_export_format(std::string_view name);
// A JSON string naming a format; other JSON types fail with the reader's invalid-type error.
Result<ExportFormat> visit_export_format(const util::json::Value& value);
std::string_view export_format_name(ExportFormat format);

}  // namespace talvora_offline_lib::export_
