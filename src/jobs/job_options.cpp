/*
 * Converts the two job enumerations to and from text, tolerating unknown paragraph styles but not
 * unknown performance modes.
 */
#include "jobs/job_options.hpp"

namespace talvora_offline_lib::jobs {

// The comparison is case-sensitive, so "Speaker" or an empty text gives balanced.
ParagraphStyle paragraph_style_from(std::string_view text) {
  if (text == "sentence") return ParagraphStyle::sentence;
  if (text == "speaker") return ParagraphStyle::speaker;
  return ParagraphStyle::balanced;
}

std::string_view to_string(ParagraphStyle style) { return util::json::enum_name(style, kParagraphStyleNames); }

std::string_view to_string(PerformanceMode mode) { return util::json::enum_name(mode, kPerformanceModeNames); }

Status decode_json(const util::json::Value& v, PerformanceMode& out) {
  return util::json::decode_enum(v, out, kPerformanceModeNames, "enum PerformanceMode");
}

}  // namespace talvora_offline_lib::jobs
