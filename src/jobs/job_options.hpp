#pragma once
// Small enumerations that travel with a queued job.
#include <array>
#include <string_view>

#include "util/json.hpp"

namespace talvora_offline_lib::jobs {

// How the transcript is cut into paragraphs.
enum class ParagraphStyle { sentence, balanced, speaker };
inline constexpr std::array<std::string_view, 3> kParagraphStyleNames = {"sentence", "balanced", "speaker"};

// Exactly "sentence" or "speaker"; any other text is balanced.
ParagraphStyle paragraph_style_from(std::string_view text);
std::string_view to_string(ParagraphStyle style);

// The user's request for how hard a job may use the machine.
enum class PerformanceMode { auto_, maxspeed, maxresponsiveness };
inline constexpr std::array<std::string_view, 3> kPerformanceModeNames = {"auto", "maxspeed", "maxresponsiveness"};

std::string_view to_string(PerformanceMode mode);
// Any other text is refused as an unknown variant.
Status decode_json(const util::json::Value& v, PerformanceMode& out);

}  // namespace talvora_offline_lib::jobs
